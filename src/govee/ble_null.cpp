/*
 * Supplies make_ble_waker when BEATFORGE_HAVE_SDBUS is not defined, with a waker whose wake
 * returns at once.
 */
#include "govee/ble.h"

#if !defined(BEATFORGE_HAVE_SDBUS)

namespace beatforge {
namespace {

class NullBleWaker final : public BleWaker {
 public:
  void wake(const std::vector<std::string>&) override {}
};

}  // namespace

std::shared_ptr<BleWaker> make_ble_waker() { return std::make_shared<NullBleWaker>(); }

}  // namespace beatforge

#endif
