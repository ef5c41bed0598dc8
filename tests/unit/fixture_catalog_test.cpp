// The fixture catalog (listing, precedence, template loading, stamping, RDM matching), the
// free-address search and the profile library.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fixtures/cli.h"
#include "fixtures/library.h"
#include "fixtures/stamp.h"
#include "support/temp_dir.h"

namespace beatforge {
namespace {

namespace fs = std::filesystem;

// Creates the folders on the way, so a catalog folder exists from its first file on. The temporary
// stream is closed at the end of the statement, so the text is on file before a catalog reads it;
// an existing file is replaced.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The channel map has one channel whatever channels says, so a test can tell the declared count
// from the map. Values are written unquoted and must be plain YAML text.
std::string yaml_template(const std::string& name, const std::string& maker, int channels,
                          const std::string& category, const std::string& extra = "") {
  return "name: " + name + "\nmanufacturer: " + maker + "\nchannels: " + std::to_string(channels) +
         "\ncategory: " + category + "\nchannel_map:\n  1: dimmer\n" + extra;
}

// dir must stay the first member: builtin and overlay are built from its path, and members are
// initialised in order of declaration. Neither folder exists until write puts a file into it.
struct CatalogFiles {
  test::TempDir dir;
  fs::path builtin = dir.path() / "builtin";
  fs::path overlay = dir.path() / "overlay";
  CatalogDirs dirs() const { return {builtin, overlay}; }
};

// Address, universe and role keep the defaults of StampRequest; tests that need others set them on
// the result.
StampRequest request(std::optional<std::string> id, std::string name = "", std::optional<long long> footprint = {}) {
  StampRequest r;
  r.template_id = std::move(id);
  r.name = std::move(name);
  r.footprint = footprint;
  return r;
}

std::vector<std::string> ids(const Json& rows) {
  std::vector<std::string> out;
  for (const Json& row : rows) out.push_back(row["id"].get<std::string>());
  return out;
}

// Returns a pointer into rows, which must outlive it, or null when no row has the id.
const Json* row_of(const Json& rows, const std::string& id) {
  for (const Json& row : rows) {
    if (row["id"] == id) return &row;
  }
  return nullptr;
}

TEST(FixtureCatalog, overlay_wins_builtin_fills_in_and_files_missing_from_an_index_are_read) {
  CatalogFiles f;
  // The index disagrees with the files on purpose: its acme-par has another name, and its
  // acme-spot lacks the channel count, so the checks show which source an answer came from.
  write(f.builtin / "_catalog_index.json",
        R"([{"id": "acme-par", "name": "Acme PAR, indexed", "manufacturer": "Acme", "channels": 7,
             "category": "par", "rdm_model_ids": [4660, "Par 7"]},
            {"id": "acme-spot", "name": "Acme Spot", "category": "moving_head"}])");
  write(f.builtin / "acme-par.yaml", yaml_template("Acme PAR", "Acme", 7, "par"));
  write(f.builtin / "acme-spot.yaml", yaml_template("Acme Spot", "Acme", 16, "moving_head"));
  write(f.builtin / "zeta-bar.yaml", yaml_template("Zeta Bar", "Zeta", 12, "strip"));  // not in the index
  // A leading underscore keeps a file out of the listing even when its content is a valid
  // template.
  write(f.builtin / "_notes.yaml", yaml_template("Not a template", "", 1, "par"));
  write(f.builtin / "empty.yaml", "");
  // Same id as a builtin template: the overlay's name and its 8 channels must replace both the
  // builtin index row and the builtin file.
  write(f.overlay / "acme-par.yaml", yaml_template("Acme PAR v2", "Acme", 8, "par"));
  write(f.overlay / "new-wash.yaml", yaml_template("New Wash", "Nova", 10, "wash"));
  write(f.overlay / "_manifest.json", R"({"hash": "x"})");

  Catalog catalog(f.dirs());
  const Json rows = catalog.list_templates();
  // One list over both folders: acme-par appears once although three sources name it, and the
  // empty file gives no row.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"acme-par", "acme-spot", "new-wash", "zeta-bar"}));
  EXPECT_EQ((*row_of(rows, "acme-par"))["name"], "Acme PAR v2");
  EXPECT_EQ((*row_of(rows, "acme-par"))["channels"], 8);
  // Index rows fill what they lack with defaults; the file is not read for them.
  EXPECT_EQ(*row_of(rows, "acme-spot"), (Json{{"id", "acme-spot"}, {"name", "Acme Spot"}, {"manufacturer", ""},
                                              {"channels", 0}, {"category", "moving_head"},
                                              {"rdm_model_ids", Json::array()}, {"default_role", "bass_mover"}}));
  EXPECT_EQ((*row_of(rows, "zeta-bar"))["default_role"], "mid_wash");
  EXPECT_EQ((*row_of(rows, "new-wash"))["default_role"], "mid_wash");

  EXPECT_EQ(catalog.load_template("acme-par")->at("name"), "Acme PAR v2");
  // Loading reads the file itself and finds 16, where the listing row made from the index says 0.
  EXPECT_EQ(catalog.load_template("acme-spot")->at("channels"), 16);
  EXPECT_FALSE(catalog.load_template("empty").has_value());
  EXPECT_FALSE(catalog.load_template("nothing").has_value());
}

// Each case breaks the overlay's index and its acme-par.yaml at once. A bad overlay file must not
// hide the builtin template of the same id, in the listing or when loading.
TEST(FixtureCatalog, broken_overlay_and_index_files_leave_the_builtin_catalog_answering) {
  struct Case {
    const char* what;
    std::string overlay_index;
    std::string overlay_file;  // acme-par.yaml in the overlay
  };
  // The third index is a valid list whose rows are unusable: a number, a plain string, a numeric
  // id and a missing id. Such rows are skipped without an error.
  const std::vector<Case> cases = {
      {"index not JSON, template not YAML", "[{\"id\": ", "name: [unclosed\n"},
      {"index not a list, template a list", R"({"id": "acme-par"})", "- 1\n- 2\n"},
      {"index rows not maps or without a text id", R"([7, "acme-par", {"id": 5}, {"name": "x"}])", "'just text'\n"},
  };
  for (const Case& c : cases) {
    CatalogFiles f;
    write(f.builtin / "acme-par.yaml", yaml_template("Acme PAR", "Acme", 7, "par"));
    write(f.overlay / "_catalog_index.json", c.overlay_index);
    write(f.overlay / "acme-par.yaml", c.overlay_file);
    Catalog catalog(f.dirs());
    const Json rows = catalog.list_templates();
    // ASSERT, because the next line reads rows[0].
    ASSERT_EQ(ids(rows), std::vector<std::string>{"acme-par"}) << c.what;
    EXPECT_EQ(rows[0]["name"], "Acme PAR") << c.what;
    ASSERT_TRUE(catalog.load_template("acme-par").has_value()) << c.what;
    EXPECT_EQ(catalog.load_template("acme-par")->at("name"), "Acme PAR") << c.what;
  }
}

TEST(FixtureCatalog, unsafe_ids_are_never_in_the_catalog) {
  CatalogFiles f;
  write(f.builtin / "ok.yaml", yaml_template("Ok", "", 1, "par"));
  // A real template one level above builtin, so "../secret" names an existing file. The refusal
  // therefore comes from the id check and not from a missing file.
  write(f.dir.path() / "secret.yaml", yaml_template("Secret", "", 1, "par"));
  // Ids from an index are checked as well: all four rows are dropped, and the listing holds just
  // the one found as a file.
  write(f.builtin / "_catalog_index.json", R"([{"id": "../secret"}, {"id": ".."}, {"id": "a/b"}, {"id": ""}])");
  Catalog catalog(f.dirs());
  EXPECT_EQ(ids(catalog.list_templates()), std::vector<std::string>{"ok"});
  for (const char* id : {"../secret", "..", ".", "", "a/b", "..\\secret", "/etc/passwd"}) {
    EXPECT_FALSE(is_safe_template_id(id)) << id;
    EXPECT_FALSE(catalog.load_template(id).has_value()) << id;
    // The empty id is left out here because stamp takes it as a request for a custom fixture, not
    // as an unknown template.
    if (*id != '\0') {
      EXPECT_THROW(catalog.stamp(request(id)), TemplateNotFound) << id;
    }
  }
  // Dots inside an id are allowed; what is refused above are the names "." and ".." and ids with a
  // path separator.
  EXPECT_TRUE(is_safe_template_id("acme-par_2.0"));
}

TEST(FixtureCatalog, the_listing_is_cached_until_invalidated) {
  CatalogFiles f;
  write(f.builtin / "one.yaml", yaml_template("One", "", 1, "par"));
  Catalog catalog(f.dirs());
  EXPECT_EQ(catalog.list_templates().size(), 1u);
  // Written after the first listing has filled the cache, so it must stay unseen until the cache
  // is invalidated.
  write(f.overlay / "two.yaml", yaml_template("Two", "", 1, "par"));
  EXPECT_EQ(catalog.list_templates().size(), 1u);
  catalog.invalidate_template_cache();
  EXPECT_EQ(ids(catalog.list_templates()), (std::vector<std::string>{"one", "two"}));
  // Each call hands out its own copy.
  Json copy = catalog.list_templates();
  // Emptying the returned list must not touch the cached one, which still gives two rows.
  copy.clear();
  EXPECT_EQ(catalog.list_templates().size(), 2u);
  // One catalog per pair of sources in the process.
  EXPECT_EQ(shared_catalog(f.dirs()), shared_catalog(f.dirs()));
  // The overlay is part of the key: the same builtin folder with no overlay is a different
  // catalog.
  EXPECT_NE(shared_catalog(f.dirs()), shared_catalog(CatalogDirs{f.builtin, {}}));
}

// Thread 0 drops the cache before each of its 50 listings while three others keep listing. A
// reader that met a half-built or just cleared list would count fewer than 20 rows.
TEST(FixtureCatalog, listing_and_invalidating_from_many_threads) {
  CatalogFiles f;
  for (int i = 0; i < 20; ++i) write(f.builtin / ("t" + std::to_string(i) + ".yaml"), yaml_template("T", "", 1, "par"));
  Catalog catalog(f.dirs());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads already run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t == 0) catalog.invalidate_template_cache();
        EXPECT_EQ(catalog.list_templates().size(), 20u);
      }
    });
  }
  // Joined before catalog and f go out of scope, since the threads hold references to them;
  // destroying a thread that is still joinable would end the program.
  for (auto& thread : threads) thread.join();
}

TEST(FixtureCatalog, stamping_a_template_and_a_custom_fixture) {
  CatalogFiles f;
  // Mixes the forms a channel map may take: a bare type name, a map with type and range, and a key
  // with a leading zero.
  write(f.builtin / "acme-par.yaml",
        "name: Acme PAR\nmanufacturer: Acme\nchannels: 3\ncategory: par\nchannel_map:\n  1: dimmer\n"
        "  02: {type: rgb_r, range: [0, 200]}\n  3: strobe\nrdm_model_ids: [1]\n");
  write(f.builtin / "bare.yaml", "channel_map:\n  1: dimmer\n");
  Catalog catalog(f.dirs());

  StampRequest placed = request("acme-par");
  placed.address = 9;
  placed.universe = 2;
  placed.role = "mid_wash";
  const Json stamped = catalog.stamp(placed);
  // Compared as text, so the order of the keys counts too. Channel "02" becomes "2", bare names
  // become {"type": ...}, and rdm_model_ids is not carried into the stamped entry, while
  // stamped_from records the template id.
  EXPECT_EQ(dump_json(stamped),
            R"({"name":"Acme PAR","address":9,"universe":2,"role":"mid_wash","manufacturer":"Acme","channels":3,)"
            R"("category":"par","channel_map":{"1":{"type":"dimmer"},"2":{"type":"rgb_r","range":[0,200]},)"
            R"("3":{"type":"strobe"}},"stamped_from":"acme-par"})");
  EXPECT_EQ(catalog.stamp(request("acme-par", "Front"))["name"], "Front");
  // A template with nothing but a channel map: the name falls back to the template id, and the
  // other fields get neutral defaults.
  const Json bare = catalog.stamp(request("bare"));
  EXPECT_EQ(bare["name"], "bare");
  EXPECT_EQ(bare["manufacturer"], "");
  EXPECT_EQ(bare["channels"], 0);
  EXPECT_EQ(bare["category"], "other");

  // Without a template id a custom fixture is made. The footprint of 12 sets channels, while the
  // map holds just a dimmer on channel 1.
  EXPECT_EQ(dump_json(catalog.stamp(request(std::nullopt, "", 12))),
            R"({"name":"New Fixture","address":1,"universe":0,"role":"ambient","manufacturer":"","channels":12,)"
            R"("category":"other","channel_map":{"1":{"type":"dimmer","range":[0,255]}}})");
  // An empty id counts as none, and a footprint of 0 is raised to 1 so that the fixture takes up
  // at least one channel.
  EXPECT_EQ(catalog.stamp(request("", "", 0))["channels"], 1);

  // Written out with try and catch because EXPECT_THROW would not check the message; ADD_FAILURE
  // catches the case where nothing is thrown.
  try {
    catalog.stamp(request("ghost"));
    ADD_FAILURE();
  } catch (const TemplateNotFound& e) {
    EXPECT_STREQ(e.what(), "No template in catalog: ghost");
  }

  // Re-stamping keeps the entry's place and role and drops what the template does not give.
  const Json entry{{"name", "Wash 3"}, {"address", 40},     {"universe", 1},
                   {"role", "ambient"}, {"rdm_uid", "7a70:1"}, {"channel_map", {{"1", "dimmer"}}}};
  // Name, address, universe and role come from the entry, the rest from the template: the map
  // grows from one channel to three, and rdm_uid is gone because the template has none.
  const Json restamped = catalog.restamp(entry, "acme-par");
  EXPECT_EQ(restamped["name"], "Wash 3");
  EXPECT_EQ(restamped["address"], 40);
  EXPECT_EQ(restamped["universe"], 1);
  EXPECT_EQ(restamped["role"], "ambient");
  EXPECT_FALSE(restamped.contains("rdm_uid"));
  EXPECT_EQ(restamped["channel_map"].size(), 3u);
}

// "Scanner" and "WASH" show that letter case is ignored, and "laser" that a category without a
// rule of its own falls back to ambient. A missing, empty or unknown template id gives ambient as
// well, without throwing.
TEST(FixtureCatalog, default_role_for_template_by_category) {
  CatalogFiles f;
  const std::vector<std::pair<std::string, std::string>> categories = {
      {"moving_head", "bass_mover"}, {"Scanner", "bass_mover"}, {"par", "mid_wash"},  {"WASH", "mid_wash"},
      {"strip", "mid_wash"},         {"effect", "high_accent"}, {"stage", "high_accent"}, {"other", "ambient"},
      {"laser", "ambient"}};
  for (const auto& [category, role] : categories) {
    write(f.builtin / ("t-" + category + ".yaml"), yaml_template("T", "", 1, category));
  }
  Catalog catalog(f.dirs());
  for (const auto& [category, role] : categories) {
    EXPECT_EQ(catalog.default_role_for_template("t-" + category), role) << category;
  }
  EXPECT_EQ(catalog.default_role_for_template(std::nullopt), "ambient");
  EXPECT_EQ(catalog.default_role_for_template(""), "ambient");
  EXPECT_EQ(catalog.default_role_for_template("ghost"), "ambient");
}

TEST(FixtureCatalog, rdm_fixtures_match_by_alias_then_by_maker_and_name) {
  CatalogFiles f;
  // There is an index and no template file, so matching has to work from the listing rows alone.
  // The alias " 4660 " has blanks around it that must not prevent a match.
  write(f.builtin / "_catalog_index.json", R"([
    {"id": "a-beam", "name": "Beam", "manufacturer": "Acme", "channels": 12, "rdm_model_ids": ["spot 230 beam"]},
    {"id": "b-08", "name": "X", "manufacturer": "Bolt", "channels": 8, "rdm_model_ids": ["4660"]},
    {"id": "b-16", "name": "X", "manufacturer": "Bolt", "channels": 16, "rdm_model_ids": [" 4660 "]},
    {"id": "c-maker", "name": "Other", "manufacturer": "Chauvin", "channels": 6},
    {"id": "d-both", "name": "Wash 7", "manufacturer": "Chauvin Pro", "channels": 7},
    {"id": "e-both16", "name": "Wash 7 Pro", "manufacturer": "Chauvin", "channels": 16}
  ])");
  Catalog catalog(f.dirs());
  struct Case {
    std::string maker, model;
    std::optional<long long> model_id, footprint;
    std::optional<std::string> expected;
  };
  // An alias match is tried first, then maker and name, then maker alone. When several rows match
  // equally well, the footprint decides: "wash 7" fits d-both and e-both16, and 16 channels select
  // the latter. Without a footprint, or when no size fits, the first row in the listing is taken.
  const std::vector<Case> cases = {
      {"", "", std::nullopt, std::nullopt, std::nullopt},
      {"Whoever", "Spot 230", std::nullopt, std::nullopt, "a-beam"},  // the alias contains the label
      {"", "", 4660, std::nullopt, "b-08"},
      {"", "", 4660, 16, "b-16"},
      {"", "", 4660, 24, "b-08"},                        // no size matches: the first
      {"", "", 0, std::nullopt, std::nullopt},            // model id 0 never matches digits
      {"chauvin", "wash 7", std::nullopt, std::nullopt, "d-both"},
      {"chauvin", "wash 7", std::nullopt, 16, "e-both16"},
      {"Chauvin", "Nothing like it", std::nullopt, std::nullopt, "c-maker"},  // maker only: the weak match
      {"Nobody", "Nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catalog.auto_match_template(c.maker, c.model, c.model_id, c.footprint), c.expected)
        << c.maker << " / " << c.model;
  }
}

TEST(FixtureCatalog, next_free_address_takes_the_first_gap_that_fits) {
  // Builds entries with _channels, the key the address search reads and with_footprints adds.
  const auto at = [](long long address, long long channels, long long universe = 0) {
    return Json{{"address", address}, {"_channels", channels}, {"universe", universe}};
  };
  struct Case {
    Json entries;
    long long channels, universe;
    std::optional<long long> expected;  // none: no room
  };
  // A fixture takes address up to address + channels - 1. With 1-8 and 13-20 in use, 4 channels
  // fit the gap at 9 while 5 must go to 21. With 1-510 in use, 2 channels still fit at 511 and 3
  // do not, as a universe ends at 512. Fixtures at 1-4 and 3-10 overlap and leave 11 as the first
  // free address. Entries with address 0 or footprint 0 take no room.
  const std::vector<Case> cases = {
      {Json::array(), 4, 0, 1},
      {Json::array({at(1, 8), at(13, 8)}), 4, 0, 9},
      {Json::array({at(1, 8), at(13, 8)}), 5, 0, 21},
      {Json::array({at(509, 4)}), 10, 0, 1},
      {Json::array({at(1, 510)}), 3, 0, std::nullopt},
      {Json::array({at(1, 510)}), 2, 0, 511},
      {Json::array({at(1, 510, 1)}), 3, 0, 1},                    // another universe takes no room here
      {Json::array({at(1, 4), at(3, 8)}), 2, 0, 11},              // overlapping fixtures merge
      {Json::array({at(0, 8), at(5, 0), Json{{"name", "x"}}}), 8, 0, 1},  // no address or footprint
      {Json::array({Json{{"address", 1}, {"_channels", 6}}}), 1, 0, 7},   // no universe: 0
      {Json::array(), 513, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(next_free_address(c.entries, c.channels, c.universe), *c.expected) << c.entries.dump();
    } else {
      EXPECT_THROW(next_free_address(c.entries, c.channels, c.universe), NoRoomError) << c.entries.dump();
    }
  }
  // The table has already shown that this input throws; here the message is checked, with its
  // channel count and universe.
  try {
    next_free_address(Json::array({at(1, 510)}), 3, 0);
  } catch (const NoRoomError& e) {
    EXPECT_STREQ(e.what(), "Cannot fit 3ch fixture on universe 0 (only 512 channels/universe).");
  }
  // A channel count given as text is converted, and a missing one becomes 0, which the address
  // search then treats as taking no room.
  EXPECT_EQ(with_footprints(Json::array({Json{{"channels", "12"}}, Json{{"name", "x"}}}))[1]["_channels"], 0);
  EXPECT_EQ(with_footprints(Json::array({Json{{"channels", "12"}}}))[0]["_channels"], 12);
}

TEST(FixtureCatalog, channel_map_footprint_is_the_highest_channel) {
  // The keys are numbers stored as text, and the highest one counts, not how many there are.
  // Anything that is not a map gives 0.
  EXPECT_EQ(channel_map_footprint(Json{{"1", "dimmer"}, {"2", "rgb_r"}}), 2);
  EXPECT_EQ(channel_map_footprint(Json{{"12", "dimmer"}}), 12);  // an RDM placeholder keeps its size
  EXPECT_EQ(channel_map_footprint(Json::object()), 0);
  EXPECT_EQ(channel_map_footprint(Json::array()), 0);
}

TEST(FixtureLibrary, builtin_profiles_then_the_users_folder_replacing_by_id) {
  CatalogFiles f;
  write(f.builtin / "acme-par.yaml", yaml_template("Acme PAR", "Acme", 7, "par"));
  // An empty index must not hide acme-par.yaml: the library still finds the profile from its file.
  write(f.builtin / "_catalog_index.json", "[]");
  const fs::path user = f.dir.path() / "user";
  write(user / "acme-par.yaml", yaml_template("My PAR", "Acme", 4, "par"));
  write(user / "mine.yaml", yaml_template("Mine", "Me", 2, "other"));
  write(user / "broken.yaml", "name: [\n");

  FixtureLibrary library;
  // The builtin profiles go in first, because a later load replaces a profile that has the same
  // id.
  library.load_catalog(f.builtin);
  EXPECT_EQ(library.get("acme-par")->name, "Acme PAR");
  std::vector<std::string> lines;
  // broken.yaml is skipped and reported with one line through the callback; the other user files
  // still load.
  library.load_user_dir(user, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(library.get("acme-par")->name, "My PAR");
  // The source path moves along with the replacement, so it points at the user's file.
  EXPECT_EQ(library.source("acme-par"), user / "acme-par.yaml");
  // Two and not three: the user's acme-par took the builtin one's place, and mine was added.
  EXPECT_EQ(library.profiles().size(), 2u);
  EXPECT_EQ(library.get("broken"), nullptr);
  EXPECT_EQ(lines.size(), 1u);

  library.load_catalog(f.dir.path() / "missing");  // nothing there: unchanged
  library.load_user_dir(f.dir.path() / "missing");
  EXPECT_EQ(library.profiles().size(), 2u);

  write(f.builtin / "zz-broken.yaml", "- not a map\n");
  FixtureLibrary strict;
  // Unlike the user's folder, a broken file in the builtin catalog is an error that reaches the
  // caller. A fresh library is used so that nothing loaded earlier plays a part.
  EXPECT_ANY_THROW(strict.load_catalog(f.builtin));
}

}  // namespace
}  // namespace beatforge
