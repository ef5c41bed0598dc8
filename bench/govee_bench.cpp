// Govee output cost on the tick thread: one frame for 20 lights with every colour changed, through
// the real sender (one UDP socket on its own thread) to 127.0.0.10-29:4003, so nothing leaves the
// machine. Frames come 3.3 ms apart, so the sender has drained the previous one, as at 30 Hz.
// Then, inside a namespace whose loopback carries multicast (tests/socketio/run_in_netns.sh --multicast),
// scan_lan against 20 simulated lights: how long until it returns, and how many it found.
//
//   bench_govee [FRAMES]      (default 1000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "govee/control.h"
#include "govee/discovery.h"
#include "support/fake_govee_lights.h"

using namespace beatforge;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int LIGHTS = 20;

std::string light_ip(int n) { return "127.0.0." + std::to_string(10 + n); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void frames(int count) {
  std::vector<GoveeDevice> devices;
  for (int i = 0; i < LIGHTS; ++i) {
    GoveeDevice d;
    d.sku = "H6076";
    d.ip = light_ip(i);
    devices.push_back(d);
  }
  GoveeControllerOptions options;
  options.send_interval = 1;  // every call is a send call
  options.scanner = [](double) { return std::vector<GoveeScanEntry>{}; };
  options.health_scan_interval = 3600.0;
  GoveeController controller(devices, options);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  for (int f = 0; f < count; ++f) {
    std::vector<Rgb> colors;
    for (int i = 0; i < LIGHTS; ++i) colors.push_back({(f * 7 + i) % 256, (f * 13) % 256, (f + i * 11) % 256});
    const auto start = Clock::now();
    controller.update(colors);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::microseconds(3300));
  }
  controller.shutdown();
  std::printf("%-44s %10s %10s %10s\n", "Govee frame, 20 lights all changed", "median_us", "p99_us", "max_us");
  std::printf("%-44s %10.1f %10.1f %10.1f\n", "tick thread (queue to the sender)", percentile(us, 0.5),
              percentile(us, 0.99), percentile(us, 1.0));
}

void scans() {
  try {
    test::require_multicast_on_loopback();
  } catch (const std::exception&) {
    std::printf("\nscan_lan: skipped (run inside tests/socketio/run_in_netns.sh --multicast)\n");
    return;
  }
  std::vector<test::FakeGoveeLights::Light> lights;
  for (int i = 0; i < LIGHTS; ++i) lights.push_back({light_ip(i), "H6076", "A4:C1:38:00:00:" + std::to_string(10 + i)});
  test::FakeGoveeLights fakes(lights);
  std::printf("\n%-44s %10s %10s\n", "scan_lan, 20 simulated lights, time-out 3 s", "seconds", "found");
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    const auto found = scan_lan(GOVEE_SCAN_TIMEOUT);
    std::printf("%-44s %10.3f %10zu\n", ("run " + std::to_string(run + 1)).c_str(),
                std::chrono::duration<double>(Clock::now() - start).count(), found.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  frames(argc > 1 ? std::atoi(argv[1]) : 1000);
  scans();
  return 0;
}
