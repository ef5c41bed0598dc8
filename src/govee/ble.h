#pragma once

#include <memory>
#include <string>
#include <vector>

namespace beatforge {

inline constexpr double GOVEE_BLE_CONNECT_TIMEOUT = 3.0;

// Wakes Govee lights whose Wi-Fi has gone to sleep: a Bluetooth LE connect and an immediate
// disconnect, nothing read or written, at most GOVEE_BLE_CONNECT_TIMEOUT per light. Every
// failure (unknown device, time-out, no adapter, no Bluetooth at all) is ignored.
class BleWaker {
 public:
  virtual ~BleWaker() = default;
  virtual void wake(const std::vector<std::string>& macs) = 0;
};

// BlueZ over the system D-Bus (DBUS_SYSTEM_BUS_ADDRESS honoured) where this build has it;
// elsewhere a waker that does nothing.
std::shared_ptr<BleWaker> make_ble_waker();

}  // namespace beatforge
