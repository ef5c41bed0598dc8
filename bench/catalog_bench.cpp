// The fixture catalog at the size of the shipped one (3,600 templates of 4 to 24 channels):
// a cold listing from the index, a cached listing (the copy callers get, and the catalog
// route's answer text), a cold listing without an index (every file parsed), and loading
// every template as a profile (what `beatforge-fixture list` does before it prints); then the
// cold listing and the profile load on the shipped catalog.
#include <benchmark/benchmark.h>

#include <fstream>

#include "fixtures/library.h"
#include "fixtures/stamp.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

namespace fs = std::filesystem;

constexpr int TEMPLATES = 3600;

std::string template_yaml(int i, int channels) {
  std::string yaml = "# converted from a test definition\nname: Model " + std::to_string(i) +
                     "\nmanufacturer: Maker " + std::to_string(i % 130) + "\nchannels: " + std::to_string(channels) +
                     "\ncategory: " + (i % 3 == 0 ? "moving_head" : "par") + "\nchannel_map:\n";
  for (int c = 1; c <= channels; ++c) {
    if (c % 4 == 0) {
      yaml += "  " + std::to_string(c) + ":\n    type: color_wheel\n    positions:\n      0: open\n      16: red\n"
              "      32: blue\n";
    } else {
      yaml += "  " + std::to_string(c) + ": " + (c % 2 ? "dimmer" : "rgb_r") + "\n";
    }
  }
  return yaml;
}

// One catalog folder for all benchmarks, built once.
struct Catalogs {
  test::TempDir dir;
  fs::path indexed = dir.path() / "indexed";
  fs::path plain = dir.path() / "plain";
  Catalogs() {
    fs::create_directories(indexed);
    fs::create_directories(plain);
    Json index = Json::array();
    for (int i = 0; i < TEMPLATES; ++i) {
      const int channels = 4 + i % 21;
      const std::string id = "maker-" + std::to_string(i % 130) + "-model-" + std::to_string(i);
      const std::string yaml = template_yaml(i, channels);
      std::ofstream(indexed / (id + ".yaml")) << yaml;
      std::ofstream(plain / (id + ".yaml")) << yaml;
      index.push_back(Json{{"id", id}, {"name", "Model " + std::to_string(i)}, {"manufacturer", "Maker"},
                           {"channels", channels}, {"category", "par"}, {"rdm_model_ids", Json::array()}});
    }
    std::ofstream(indexed / "_catalog_index.json") << index.dump();
  }
};

Catalogs& catalogs() {
  static Catalogs c;
  return c;
}

void BM_cold_listing_from_the_index(benchmark::State& state) {
  Catalog catalog(CatalogDirs{catalogs().indexed, {}});
  for (auto _ : state) {
    catalog.invalidate_template_cache();
    benchmark::DoNotOptimize(catalog.list_templates());
  }
}
BENCHMARK(BM_cold_listing_from_the_index)->Unit(benchmark::kMillisecond);

void BM_cached_listing(benchmark::State& state) {
  Catalog catalog(CatalogDirs{catalogs().indexed, {}});
  catalog.list_templates();
  for (auto _ : state) benchmark::DoNotOptimize(catalog.list_templates());
}
BENCHMARK(BM_cached_listing)->Unit(benchmark::kMillisecond);

// What GET /api/fixtures/catalog does with a warm cache: the answer's text from the shared rows.
void BM_cached_listing_answer(benchmark::State& state) {
  Catalog catalog(CatalogDirs{catalogs().indexed, {}});
  catalog.list_templates();
  for (auto _ : state) benchmark::DoNotOptimize("{\"templates\":" + *catalog.templates_json() + "}");
}
BENCHMARK(BM_cached_listing_answer)->Unit(benchmark::kMillisecond);

void BM_cold_listing_without_an_index(benchmark::State& state) {
  Catalog catalog(CatalogDirs{catalogs().plain, {}});
  for (auto _ : state) {
    catalog.invalidate_template_cache();
    benchmark::DoNotOptimize(catalog.list_templates());
  }
}
BENCHMARK(BM_cold_listing_without_an_index)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_library_load(benchmark::State& state) {
  for (auto _ : state) {
    FixtureLibrary library;
    library.load_catalog(catalogs().indexed);
    benchmark::DoNotOptimize(library.profiles().size());
  }
}
BENCHMARK(BM_library_load)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same on the catalog that ships (resources/catalog).
fs::path shipped() {
  const auto dir = find_builtin_catalog_dir();
  if (!dir) throw std::runtime_error("no built-in catalog");
  return *dir;
}

void BM_shipped_cold_listing(benchmark::State& state) {
  Catalog catalog(CatalogDirs{shipped(), {}});
  for (auto _ : state) {
    catalog.invalidate_template_cache();
    benchmark::DoNotOptimize(catalog.list_templates());
  }
}
BENCHMARK(BM_shipped_cold_listing)->Unit(benchmark::kMillisecond);

void BM_shipped_library_load(benchmark::State& state) {
  for (auto _ : state) {
    FixtureLibrary library;
    library.load_catalog(shipped());
    benchmark::DoNotOptimize(library.profiles().size());
  }
}
BENCHMARK(BM_shipped_library_load)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace beatforge
