// The Bluetooth LE wake-up through BlueZ on the system D-Bus. Plain blocking calls on our own
// connection: no event loop, every call bounded by what is left of the light's time.
#include "govee/ble.h"

#if defined(BEATFORGE_HAVE_SDBUS)

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "core/text.h"

namespace beatforge {
namespace {

using Clock = std::chrono::steady_clock;
using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

constexpr const char* BLUEZ = "org.bluez";
constexpr const char* DEVICE = "org.bluez.Device1";
constexpr const char* ADAPTER = "org.bluez.Adapter1";
constexpr auto DISCOVERY_POLL = std::chrono::milliseconds(200);
// Calls never get less than this, so a call made just before the deadline can still answer.
constexpr auto MIN_CALL = std::chrono::milliseconds(50);

std::chrono::microseconds left(Clock::time_point deadline) {
  const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  return std::max<std::chrono::microseconds>(rest, MIN_CALL);
}

ManagedObjects managed_objects(sdbus::IConnection& bus, Clock::time_point deadline) {
  auto root = sdbus::createProxy(bus, BLUEZ, "/");
  ManagedObjects objects;
  root->callMethod("GetManagedObjects")
      .onInterface("org.freedesktop.DBus.ObjectManager")
      .withTimeout(left(deadline))
      .storeResultsTo(objects);
  return objects;
}

std::optional<std::string> find_device(const ManagedObjects& objects, const std::string& mac) {
  const std::string wanted = to_upper_ascii(mac);
  for (const auto& [path, interfaces] : objects) {
    auto device = interfaces.find(DEVICE);
    if (device == interfaces.end()) continue;
    auto address = device->second.find("Address");
    if (address == device->second.end() || !address->second.containsValueOfType<std::string>()) continue;
    if (to_upper_ascii(address->second.get<std::string>()) == wanted) return path;
  }
  return std::nullopt;
}

std::optional<std::string> find_adapter(const ManagedObjects& objects) {
  for (const auto& [path, interfaces] : objects) {
    if (interfaces.count(ADAPTER)) return path;
  }
  return std::nullopt;
}

// Looks for the device among the known objects; else lets the adapter discover LE devices
// until it shows up or the time is over.
std::optional<std::string> locate(sdbus::IConnection& bus, const std::string& mac, Clock::time_point deadline) {
  ManagedObjects objects = managed_objects(bus, deadline);
  if (auto path = find_device(objects, mac)) return path;
  const auto adapter_path = find_adapter(objects);
  if (!adapter_path) return std::nullopt;
  auto adapter = sdbus::createProxy(bus, BLUEZ, *adapter_path);
  adapter->callMethod("SetDiscoveryFilter")
      .onInterface(ADAPTER)
      .withTimeout(left(deadline))
      .withArguments(std::map<std::string, sdbus::Variant>{{"Transport", sdbus::Variant(std::string("le"))}});
  adapter->callMethod("StartDiscovery").onInterface(ADAPTER).withTimeout(left(deadline));
  std::optional<std::string> found;
  while (!found && Clock::now() + DISCOVERY_POLL < deadline) {
    std::this_thread::sleep_for(DISCOVERY_POLL);
    found = find_device(managed_objects(bus, deadline), mac);
  }
  try {
    adapter->callMethod("StopDiscovery").onInterface(ADAPTER).withTimeout(MIN_CALL * 10);
  } catch (const sdbus::Error&) {
  }
  return found;
}

class BluezWaker final : public BleWaker {
 public:
  void wake(const std::vector<std::string>& macs) override {
    std::unique_ptr<sdbus::IConnection> bus;
    try {
      bus = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error&) {
      return;  // no system bus: no Bluetooth here
    }
    for (const std::string& mac : macs) {
      const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(GOVEE_BLE_CONNECT_TIMEOUT));
      try {
        const auto path = locate(*bus, mac, deadline);
        if (!path) continue;
        auto device = sdbus::createProxy(*bus, BLUEZ, *path);
        device->callMethod("Connect").onInterface(DEVICE).withTimeout(left(deadline));
        device->callMethod("Disconnect").onInterface(DEVICE).withTimeout(left(deadline));
      } catch (const sdbus::Error& e) {
        // No org.bluez on the bus: nobody to ask for the next light either.
        if (e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown") return;
      } catch (const std::exception&) {
        // this light stays asleep; try the next
      }
    }
  }
};

}  // namespace

std::shared_ptr<BleWaker> make_ble_waker() { return std::make_shared<BluezWaker>(); }

}  // namespace beatforge

#endif
