// The catalog that ships in resources/catalog: every template loads as a profile with no
// warning, ids are safe and unique, and the index lists exactly the files with their fields.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "fixtures/loader.h"
#include "fixtures/stamp.h"

namespace beatforge {
namespace {

namespace fs = std::filesystem;

// The checks run in both directions. Each YAML file must have an index row, and equal counts at
// the end then rule out a row without a file.
TEST(ShippedCatalog, every_template_loads_and_the_index_lists_exactly_the_files) {
  const auto dir = find_builtin_catalog_dir();
  ASSERT_TRUE(dir) << "no built-in catalog found";
  EXPECT_TRUE(fs::is_regular_file(*dir / "LICENSE"));
  EXPECT_TRUE(fs::is_regular_file(*dir / "ATTRIBUTION.md"));

  std::ifstream in(*dir / "_catalog_index.json");
  std::stringstream text;
  text << in.rdbuf();
  const Json index = Json::parse(text.str());
  std::map<std::string, Json> rows;
  for (const auto& row : index) {
    const std::string id = row.at("id");
    EXPECT_TRUE(is_safe_template_id(id)) << id;
    // emplace keeps the first row for an id and returns false for a repeat, so a duplicate fails
    // here.
    EXPECT_TRUE(rows.emplace(id, row).second) << "listed twice: " << id;
  }

  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(*dir)) {
    if (entry.path().extension() != ".yaml") continue;
    ++files;
    const std::string id = entry.path().stem().string();
    std::vector<std::string> warnings;
    const auto profile = load_profile(entry.path(), [&](const std::string& line) { warnings.push_back(line); });
    // The message is built only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(warnings.empty()) << id << ": " << warnings.front();
    // This must come before rows[id]: operator[] would insert an empty row for an unknown id and
    // raise the count compared below.
    ASSERT_TRUE(rows.count(id)) << "not in the index: " << id;
    const Json& row = rows[id];
    EXPECT_EQ(row["name"], profile.name) << id;
    EXPECT_EQ(row["manufacturer"], profile.manufacturer) << id;
    EXPECT_EQ(row["channels"], profile.channels) << id;
    EXPECT_EQ(row["category"], profile.category) << id;
    EXPECT_FALSE(profile.channel_map.empty()) << id;
    EXPECT_EQ(static_cast<int>(profile.channel_map.size()), profile.channels) << id;
  }
  EXPECT_EQ(files, rows.size());
  // An empty folder with an empty index would pass everything above; this floor catches it.
  EXPECT_GT(files, 3000u);

  // The overlay path does not exist, so the listing holds built-in templates alone.
  const Catalog catalog(CatalogDirs{*dir, fs::path("/nonexistent-overlay")});
  EXPECT_EQ(catalog.list_templates().size(), rows.size());
}

}  // namespace
}  // namespace beatforge
