// The Bluetooth LE wake-up against BlueZ's mock (python3-dbusmock, template bluez5) on a
// private D-Bus daemon, passed as the system bus through DBUS_SYSTEM_BUS_ADDRESS.
#include <gtest/gtest.h>

#include <cstdlib>

#include "govee/ble.h"
#include "support/child_process.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

using namespace std::chrono_literals;

constexpr const char* FLOOR = "A4:C1:38:11:22:33";
constexpr const char* STRIP = "A4:C1:38:44:55:66";
constexpr const char* FLOOR_PATH = "/org/bluez/hci0/dev_A4_C1_38_11_22_33";
constexpr const char* STRIP_PATH = "/org/bluez/hci0/dev_A4_C1_38_44_55_66";

class Bus {
 public:
  Bus() : address_("unix:path=" + (dir_.path() / "bus").string()) {
    daemon_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_, "--print-address=1"});
    if (!daemon_->wait_for_output([](const std::string& out) { return out.find("unix:") != std::string::npos; }, 10s))
      throw std::runtime_error("dbus-daemon did not start: " + daemon_->err());
  }
  const std::string& address() const { return address_; }
  test::CommandResult busctl(const std::string& args) const { return test::run("busctl --address=" + address_ + " " + args); }

 private:
  test::TempDir dir_;
  std::string address_;
  std::unique_ptr<test::ChildProcess> daemon_;
};

class BluezMock : public ::testing::Test {
 protected:
  void start_bluez() {
    mock_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "bluez5"},
        std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()}});
    ASSERT_TRUE(test::wait_until([&] { return bus_.busctl("call org.bluez /org/bluez org.bluez.Mock AddAdapter ss hci0 host").status == 0; }, 20s))
        << mock_->err();
  }
  void add_device(const char* mac, const char* name) {
    const auto r = bus_.busctl(std::string("call org.bluez /org/bluez/hci0 org.bluez.Mock AddDevice sss hci0 ") + mac + " " + name);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // How often the mock object at `path` was called with `method` (busctl prints "a(tav) N ...").
  int calls(const char* path, const char* method) {
    const auto r = bus_.busctl(std::string("call org.bluez ") + path + " org.freedesktop.DBus.Mock GetMethodCalls s " + method);
    if (r.status != 0 || r.out.rfind("a(tav) ", 0) != 0) return -1;
    return std::stoi(r.out.substr(7));
  }
  void wake(const std::vector<std::string>& macs, const std::string& bus_address) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), 1);
    EXPECT_NO_THROW(make_ble_waker()->wake(macs));
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  Bus bus_;
  std::unique_ptr<test::ChildProcess> mock_;
};

TEST_F(BluezMock, a_known_light_gets_one_connect_and_one_disconnect) {
  start_bluez();
  add_device(FLOOR, "H6076");
  wake({FLOOR}, bus_.address());
  EXPECT_EQ(calls(FLOOR_PATH, "Connect"), 1);
  EXPECT_EQ(calls(FLOOR_PATH, "Disconnect"), 1);
  EXPECT_EQ(calls("/org/bluez/hci0", "StartDiscovery"), 0);  // known already: no discovery
}

TEST_F(BluezMock, a_connect_that_hangs_is_given_up_and_the_next_light_is_still_woken) {
  start_bluez();
  add_device(FLOOR, "H6076");
  add_device(STRIP, "H619A");
  // Just past the light's 3 s; the mock serves one call at a time, so the next light waits too.
  ASSERT_EQ(bus_.busctl(std::string("call org.bluez ") + FLOOR_PATH +
                        " org.freedesktop.DBus.Mock AddMethod sssss org.bluez.Device1 Connect '' '' 'time.sleep(3.2)'")
                .status,
            0);
  wake({FLOOR, STRIP}, bus_.address());
  EXPECT_EQ(calls(FLOOR_PATH, "Connect"), 1);
  EXPECT_EQ(calls(STRIP_PATH, "Connect"), 1);
  EXPECT_EQ(calls(STRIP_PATH, "Disconnect"), 1);
}

TEST_F(BluezMock, an_unknown_light_is_looked_for_with_an_le_discovery_and_then_given_up) {
  start_bluez();
  wake({"00:11:22:33:44:55"}, bus_.address());
  // The mock refuses StartDiscovery unless a filter came first; it was started, so the filter did.
  EXPECT_EQ(calls("/org/bluez/hci0", "SetDiscoveryFilter"), 1);
  EXPECT_EQ(calls("/org/bluez/hci0", "StartDiscovery"), 1);
  EXPECT_NE(mock_->out().find(R"(SetDiscoveryFilter {"Transport": "le"})"), std::string::npos) << mock_->out();
}

TEST_F(BluezMock, without_bluez_or_without_a_bus_nothing_happens) {
  wake({FLOOR, STRIP}, bus_.address());  // a bus, but nobody owns org.bluez
  wake({FLOOR}, "unix:path=/nonexistent/bus");
}

}  // namespace
}  // namespace beatforge
