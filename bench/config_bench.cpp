// Loading and validating a 500-fixture config.yaml, and one section edit of it.
#include <benchmark/benchmark.h>

#include <fstream>

#include <fmt/format.h>

#include "config/config.h"
#include "config/config_writer.h"
#include "dmx/config_io.h"
#include "fixtures/config_io.h"
#include "support/temp_dir.h"

namespace {

using beatforge::Json;
namespace fs = std::filesystem;

// Packs 64 fixtures of 8 channels into each 512-slot universe: fixture 63 sits at address 505 of
// universe 0, fixture 64 at address 1 of universe 1, and fixture 499 at address 409 of universe 7.
std::string rig_yaml(int fixtures) {
  std::string out = "# benchmark rig\nconfig_version: 4\ndmx:\n  enabled: auto\n  protocol: artnet\n  nodes: []\n";
  out += "fixtures:\n";
  for (int i = 0; i < fixtures; ++i) {
    out += fmt::format(
        "  # fixture {0}\n  - name: 'Par {0}'\n    address: {1}\n    universe: {2}\n    channels: 8\n"
        "    role: wash\n    category: par\n    manufacturer: Generic\n    channel_map:\n      1: dimmer\n"
        "      2: red\n      3: green\n      4: blue\n      5: white\n      6: strobe\n      7: macro\n"
        "      8: speed\n",
        i, (i % 64) * 8 + 1, i / 64);
  }
  out += "midi:\n  enabled: false\n";
  return out;
}

// The folder must stay declared before the path, since members initialise in that order and the
// path is built from it.
struct RigFile {
  beatforge::test::TempDir dir;
  fs::path path = dir.path() / "config.yaml";
  explicit RigFile(int fixtures) { std::ofstream(path, std::ios::binary) << rig_yaml(fixtures); }
};

// A fresh config object in each pass keeps one load's result out of the next.
void BM_load_and_validate_500_fixtures(benchmark::State& state) {
  RigFile rig(500);
  for (auto _ : state) {
    beatforge::BeatforgeConfig config;
    auto errors = config.load_permissive(rig.path);
    benchmark::DoNotOptimize(errors);
  }
}
BENCHMARK(BM_load_and_validate_500_fixtures)->Unit(benchmark::kMillisecond);

void BM_section_edit_of_500_fixture_file(benchmark::State& state) {
  RigFile rig(500);
  bool enabled = false;
  for (auto _ : state) {
    // Flips the value on each pass, so no write repeats the one before it; the first replaces auto
    // with true.
    beatforge::dmx_io::write_enabled(rig.path, enabled = !enabled);
  }
}
BENCHMARK(BM_section_edit_of_500_fixture_file)->Unit(benchmark::kMillisecond);

void BM_rewrite_500_fixture_list(benchmark::State& state) {
  RigFile rig(500);
  // Read once outside the loop, so only the writing is timed.
  Json fixtures = beatforge::fixtures_io::read_fixtures(rig.path);
  int n = 0;
  for (auto _ : state) {
    // Alternates the first fixture's address between 1 and 2, so successive writes differ.
    fixtures[0]["address"] = 1 + (n++ % 2);
    beatforge::fixtures_io::write_fixtures(rig.path, fixtures);
  }
}
BENCHMARK(BM_rewrite_500_fixture_list)->Unit(benchmark::kMillisecond);

}  // namespace
