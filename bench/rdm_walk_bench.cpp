// The RDM walk against an in-test responder that answers at once (each node's table, every
// question, four personalities per fixture), on the real clock: the fixed part (the wait for
// the nodes after the flush, then listening for tables) and the cost per answering fixture.
// Then the engine loop's pass (100 fixtures, 4 universes) without and with walks running
// back to back on another thread while output keeps playing, as during the first-run scan.
//
//   bench_rdm_walk [PASSES]      (default 20000 passes per loop case)
//   bench_rdm_walk --node IP     three walks of a real node instead (run it in the namespace of an
//                                OLA rig: tests/rigs/ola_node.sh start DIR NAME rdm|rdm-many)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_rig.h"
#include "core/state.h"
#include "dmx/rdm.h"
#include "fixtures/loader.h"
#include "fixtures/roles.h"
#include "runtime/subsystem_init.h"
#include "runtime/tick_loop.h"
#include "support/fake_artnet_nodes.h"

using namespace beatforge;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<test::FakeNodes::Wire> rig_of(int fixtures) {
  auto wire = std::make_shared<test::FakeNodes::Wire>();
  wire->real_wait = true;
  std::vector<test::FakeFixture> behind;
  for (int i = 0; i < fixtures; ++i) {
    auto f = test::fixture_with_uid(RdmUid(0x7A70, i));
    f.personalities = {{'F', 'u', 'l', 'l'}, {'B', 'a', 's', 'i', 'c'}, {'N', 'o', 'n', 'e'}, {'Q', 'u', 'i', 'r', 'k'}};
    behind.push_back(f);
  }
  wire->nodes = {{"10.0.0.9", behind}};
  return wire;
}

double walk_seconds(int fixtures) {
  auto wire = rig_of(fixtures);
  DiscoverOptions options;
  options.configured_nodes = {"10.0.0.9"};
  options.open = [wire] { return std::make_unique<test::FakeNodes>(wire); };
  const auto start = Clock::now();
  const auto found = discover_fixtures(options);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (static_cast<int>(found.size()) != fixtures) std::abort();
  return seconds;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::vector<double> passes_us(bool walking, int passes) {
  auto state = std::make_shared<ShowState>();
  auto subs = bench::rig_subsystems(100, 4);
  state->frame.smoothed.store({0.6, 0.4, 0.3});
  std::atomic<bool> done{false};
  std::thread walker;
  if (walking) {
    walker = std::thread([&] {
      while (!done.load()) walk_seconds(211);
    });
  }
  TickLoop loop(state, subs, {});
  for (int i = 0; i < 100; ++i) loop.run_pass();
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(passes));
  for (int i = 0; i < passes; ++i) {
    const auto start = Clock::now();
    loop.run_pass();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  done.store(true);
  if (walker.joinable()) walker.join();
  return us;
}

}  // namespace

int walk_node(const std::string& ip) {
  for (int i = 0; i < 3; ++i) {
    DiscoverOptions options;
    options.configured_nodes = {ip};
    const auto start = Clock::now();
    const auto found = discover_fixtures(options);
    std::printf("walk of %s: %zu fixtures in %.3f s\n", ip.c_str(), found.size(),
                std::chrono::duration<double>(Clock::now() - start).count());
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--node") return walk_node(argv[2]);
  const int passes = argc > 1 ? std::atoi(argv[1]) : 20000;
  const double fixed = walk_seconds(0);
  std::printf("%-34s %10s %16s\n", "walk", "seconds", "per fixture ms");
  std::printf("%-34s %10.3f %16s\n", "no fixture (wait + table)", fixed, "-");
  for (int n : {6, 211}) {
    const double s = walk_seconds(n);
    std::printf("%-34s %10.3f %16.3f\n", (std::to_string(n) + " fixtures, 4 personalities").c_str(), s,
                (s - fixed) * 1000.0 / n);
  }
  std::printf("\n%-34s %10s %10s %10s\n", "engine loop pass (100 fixtures)", "median_us", "p99_us", "p99.9_us");
  for (bool walking : {false, true}) {
    const auto us = passes_us(walking, passes);
    std::printf("%-34s %10.1f %10.1f %10.1f\n", walking ? "walks on another thread" : "no walk", percentile(us, 0.5),
                percentile(us, 0.99), percentile(us, 0.999));
  }
  return 0;
}
