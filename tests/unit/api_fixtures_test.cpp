// The fixture routes over a real configuration file, a real catalog folder and the real
// fixture reload on a real holder, with HOME in a fresh folder.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "config/config.h"
#include "core/state.h"
#include "fixtures/roles.h"
#include "runtime/app.h"
#include "runtime/fixture_reload.h"
#include "runtime/subsystem_init.h"
#include "support/config_home.h"
#include "support/fake_http.h"
#include "support/tarball.h"
#include "support/route_call.h"
#include "support/temp_dir.h"
#include "web/api_routes.h"

namespace beatforge::web {
namespace {

namespace fs = std::filesystem;

using test::Answer;

// Eight channels, so copies of this fixture lie eight slots apart: 1, 9, 17 and so on. The address
// checks below count on that size.
const char* const PAR8 =
    "name: Acme PAR\nmanufacturer: Acme\nchannels: 8\ncategory: par\n"
    "channel_map:\n  1: dimmer\n  2: rgb_r\n  3: rgb_g\n  4: rgb_b\n  5: strobe\n  6: function\n  7: function\n"
    "  8: function\n";

// Drives the fixture routes with the real reload behind them. An accepted change goes from the
// route into the file, and from there through _reload_fixtures into the holders of subsystems_.
// Tests therefore look in two places: file_fixtures() reads what was stored, and running_names()
// reads what the running rig uses. The reload works on the same state, configuration and
// subsystems that the routes were given, so use_rig() has to connect these before a request is
// sent.
class FixtureRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(catalog_.path() / "acme-par.yaml") << PAR8;
    // Channel 4 is written in the long form, with a range, so that the catalog listing can be
    // checked for passing the range on.
    std::ofstream(catalog_.path() / "acme-spot.yaml")
        << "name: Acme Spot\nchannels: 4\ncategory: moving_head\nchannel_map:\n  1: pan\n  2: tilt\n  3: dimmer\n"
           "  4: {type: strobe, range: [10, 200]}\n";
    // A template without channels can be listed but not added; the refusal test relies on it.
    std::ofstream(catalog_.path() / "hollow.yaml") << "name: Hollow\nchannels: 0\nchannel_map: {}\n";
    use_rig("fixtures: []\n");
  }

  // Starts the routes on this file, as the program does at start.
  void use_rig(const std::string& fixtures_yaml) {
    // Replaces the file from SetUp() when a test calls this again. `fixtures_yaml` has to be a
    // complete top-level fixtures section.
    home_.use_config(*config_, "config_version: 4\nsetup_completed: true\n" + fixtures_yaml);
    // The role engine starts without fixtures, whatever the file lists.
    subsystems_->role_engine.set(std::make_shared<RoleEngine>(std::vector<FixtureInstance>{}, subsystems_->universes));
    context_->attach_engine(subsystems_, std::make_shared<Event>());
    // The reload is handed over here but not run. Fixtures listed in the file reach the running
    // rig with the first change that reloads it.
    context_->set_fixtures_reload([this] { return _reload_fixtures(*state_, *config_, *subsystems_); });
    router_ = Router();
    RouteDeps deps{state_, config_, context_, Platform::Linux};
    deps.user_dir = home_.prefs_dir();
    deps.catalog_dir = catalog_.path();
    register_routes(router_, deps, nullptr);
  }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return test::call_route(router_, method, target, body);
  }

  // Uses a new configuration object, so the result comes from the disk and not from the memory of
  // config_.
  Json file_fixtures() {
    BeatforgeConfig fresh;
    fresh.load_permissive(home_.config_file());
    return fresh.fixtures();
  }
  // Reads the fixture list that the reload put into the holder, in its running order.
  std::vector<std::string> running_names() const {
    std::vector<std::string> names;
    for (const auto& f : *subsystems_->fixtures.get()) names.push_back(f.name);
    return names;
  }

  test::ConfigHome home_;
  test::TempDir catalog_;
  std::shared_ptr<ShowState> state_ = std::make_shared<ShowState>();
  std::shared_ptr<BeatforgeConfig> config_ = std::make_shared<BeatforgeConfig>();
  std::shared_ptr<Subsystems> subsystems_ = std::make_shared<Subsystems>();
  std::shared_ptr<AppContext> context_ = std::make_shared<AppContext>();
  Router router_;
};

TEST_F(FixtureRoutes, copies_land_in_one_block_with_their_names_and_light_live) {
  const Answer first = call("POST", "/api/fixtures", R"({"template_id": "acme-par", "count": 3, "role": "mid_wash"})");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["added"], 3);
  // The reload's own result is passed on inside the answer. Here it must report a live change
  // without errors.
  EXPECT_EQ(first.body["reload"], (Json{{"ok", true}, {"live", true}, {"errors", Json::array()}, {"unpaused", false}}));
  EXPECT_EQ(first.body["restart_pending"], false);
  const Json fixtures = first.body["fixtures"];
  ASSERT_EQ(fixtures.size(), 3u);
  // Copy i is numbered from 1 and starts at 1 + 8 * i, which gives 1, 9 and 17. The block ends at
  // slot 24.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fixtures[i]["name"], "Acme PAR " + std::to_string(i + 1));
    EXPECT_EQ(fixtures[i]["address"], 1 + 8 * i);
    EXPECT_EQ(fixtures[i]["role"], "mid_wash");
    EXPECT_EQ(fixtures[i]["stamped_from"], "acme-par");
  }
  EXPECT_EQ(running_names(), (std::vector<std::string>{"Acme PAR 1", "Acme PAR 2", "Acme PAR 3"}));

  // "{n}" places the number; the next block starts after the first.
  const Answer named = call("POST", "/api/fixtures", R"J({"template_id": "acme-spot", "count": 2, "name": "Spot {n} ({n})"})J");
  ASSERT_EQ(named.status, 200) << named.body.dump();
  // Both places of the number in the pattern are filled, not just the first.
  EXPECT_EQ(named.body["fixtures"][3]["name"], "Spot 1 (1)");
  // The PAR block ends at 24, so the two four-channel spots start at 25 and 29.
  EXPECT_EQ(named.body["fixtures"][4]["address"], 29);
  // An explicit start is taken as given; a single copy keeps the plain name; no template: Custom.
  const Answer custom = call("POST", "/api/fixtures", R"({"name": "Smoke", "start_address": "100", "universe": 1})");
  // The start address was sent as the string "100" and is accepted as a number.
  ASSERT_EQ(custom.status, 200) << custom.body.dump();
  // Index 5 follows the three PARs and two spots, since the answer lists the whole rig and new
  // entries go to the end.
  const Json smoke = custom.body["fixtures"][5];
  EXPECT_EQ(smoke["name"], "Smoke");
  EXPECT_EQ(smoke["address"], 100);
  EXPECT_EQ(smoke["universe"], 1);
  // Without a template there is no map to take a size from, and the fixture gets a single channel.
  EXPECT_EQ(smoke["channels"], 1);
  EXPECT_FALSE(smoke.contains("stamped_from"));
  // The list in the answer must equal the stored one, entry by entry.
  EXPECT_EQ(file_fixtures(), custom.body["fixtures"]);
}

TEST_F(FixtureRoutes, refused_additions_answer_why_and_leave_the_file_alone) {
  // Wall takes slots 1 to 508 and leaves four free, so even one eight-channel PAR finds no room in
  // universe 0.
  use_rig("fixtures:\n  - {name: Wall, address: 1, universe: 0, channels: 508, channel_map: {1: dimmer}}\n");
  const std::string before = home_.file_text();
  // 65 copies of 8 channels need 520 slots, one copy more than a universe holds. For the huge
  // count the product, 72000000000000000000, is beyond a signed 64-bit integer, yet the message
  // must give it exactly, so the multiplication may not wrap. Two PARs from 500 would end at 515.
  // Start 0 lies below the first slot and gets the same overflow message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"template_id": "acme-par", "role": "lead"})",
       "role must be one of ['ambient', 'bass_mover', 'high_accent', 'mid_wash']"},
      {R"({"template_id": "ghost"})", "No template in catalog: ghost"},
      {R"({"template_id": "../acme-par"})", "No template in catalog: ../acme-par"},
      {R"({"template_id": "hollow"})", "Template has no channels"},
      {R"({"template_id": "acme-par", "count": 65})",
       "Cannot fit 65 \u00d7 8ch (520 channels) on a single 512-channel universe."},
      {R"({"template_id": "acme-par", "count": 9000000000000000000})",
       "Cannot fit 9000000000000000000 \u00d7 8ch (72000000000000000000 channels) on a single 512-channel universe."},
      {R"({"template_id": "acme-par", "count": 2, "start_address": 500})",
       "Block of 16 channels starting at 500 would overflow universe 0 (max 512)."},
      {R"({"template_id": "acme-par", "start_address": 0})",
       "Block of 8 channels starting at 0 would overflow universe 0 (max 512)."},
      {R"({"template_id": "acme-par"})", "Cannot fit 8ch fixture on universe 0 (only 512 channels/universe)."},
      {R"({"template_id": "acme-par", "universe": "front"})", "universe must be a whole number"},
  };
  for (const auto& [body, message] : cases) {
    const Answer a = call("POST", "/api/fixtures", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, (Json{{"error", message}})) << body;
  }
  // The text is compared once after the whole list, so a write by one of the refused requests
  // would show here.
  EXPECT_EQ(home_.file_text(), before);
}

TEST_F(FixtureRoutes, address_suggestions) {
  // A covers 1 to 8 and B covers 13 to 20, which leaves a gap of exactly four slots, 9 to 12.
  // Neither names a universe, and both count as being in universe 0.
  use_rig("fixtures:\n  - {name: A, address: 1, channels: 8, channel_map: {1: dimmer}}\n"
          "  - {name: B, address: 13, channels: 8, channel_map: {1: dimmer}}\n");
  struct Case {
    std::string query;
    int status;
    Json body;
  };
  // One fixture of four channels fits the gap at 9. Two need eight slots in a row and move behind
  // B, to 21. Universe 3 is empty and starts at 1. A request for 500 channels fails because 492
  // slots remain after B. Bad parameters answer 400, while a valid request without room answers
  // 409 with universe_full set. A missing channels parameter fails the range check, not the
  // integer check.
  const std::vector<Case> cases = {
      {"channels=4", 200,
       Json{{"address", 9}, {"channels", 4}, {"universe", 0}, {"count", 1}, {"total_channels", 4}}},
      {"channels=4&count=2", 200,
       Json{{"address", 21}, {"channels", 4}, {"universe", 0}, {"count", 2}, {"total_channels", 8}}},
      {"channels=4&universe=3", 200,
       Json{{"address", 1}, {"channels", 4}, {"universe", 3}, {"count", 1}, {"total_channels", 4}}},
      {"channels=four", 400, Json{{"error", "channels, universe, and count must be integers"}}},
      {"channels=4&count=1.5", 400, Json{{"error", "channels, universe, and count must be integers"}}},
      {"", 400, Json{{"error", "channels must be 1-512"}}},
      {"channels=513", 400, Json{{"error", "channels must be 1-512"}}},
      {"channels=4&count=0", 400, Json{{"error", "count must be at least 1"}}},
      {"channels=100&count=6", 409,
       Json{{"error", "Block of 600 channels (count 6 \u00d7 100ch each) cannot fit a 512-channel universe."},
            {"universe_full", true}}},
      {"channels=500", 409,
       Json{{"error", "Cannot fit 500ch fixture on universe 0 (only 512 channels/universe)."}, {"universe_full", true}}},
  };
  for (const Case& c : cases) {
    const Answer a = call("GET", "/api/fixtures/suggest-address?" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, c.body) << c.query;
  }
}

TEST_F(FixtureRoutes, editing_renames_moves_restamps_and_replaces_maps) {
  // Found declares 12 channels but maps one. An edit that recomputed the size from the map would
  // shrink it to 1.
  use_rig("fixtures:\n"
          "  - {name: Found, address: 20, universe: 0, role: ambient, channels: 12, rdm_uid: '7a70:00000001',\n"
          "     channel_map: {1: {type: dimmer, range: [0, 255]}}}\n"
          "  - {name: Par, address: 1, channels: 8, role: mid_wash, stamped_from: acme-par, channel_map: {1: dimmer}}\n");
  // A rename keeps the patched footprint: the RDM fixture still takes 12 slots.
  Answer a = call("PUT", "/api/fixtures/0", R"({"name": "Stage left", "address": 40})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["fixture"]["name"], "Stage left");
  EXPECT_EQ(a.body["fixture"]["channels"], 12);
  EXPECT_EQ(a.body["fixture"]["rdm_uid"], "7a70:00000001");
  // The reload must succeed before the running names mean anything, so the test stops here with
  // the reload's report if it did not.
  ASSERT_EQ(a.body["reload"]["ok"], true) << a.body["reload"].dump();
  EXPECT_EQ(running_names(), (std::vector<std::string>{"Stage left", "Par"}));

  // Re-stamping takes the template's map and size and drops what the template does not give.
  a = call("PUT", "/api/fixtures/0", R"({"restamp_from": "acme-spot", "role": "bass_mover"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // Name and address belong to the fixture and survive the re-stamp, while the role comes from the
  // request.
  EXPECT_EQ(a.body["fixture"]["name"], "Stage left");
  EXPECT_EQ(a.body["fixture"]["address"], 40);
  EXPECT_EQ(a.body["fixture"]["role"], "bass_mover");
  EXPECT_EQ(a.body["fixture"]["stamped_from"], "acme-spot");
  // The size drops from the patched 12 to the template's 4, and the RDM identity goes with the old
  // entry.
  EXPECT_EQ(a.body["fixture"]["channels"], 4);
  EXPECT_FALSE(a.body["fixture"].contains("rdm_uid"));

  // A template that declares more channels than its map describes keeps its size on a re-stamp.
  std::ofstream(catalog_.path() / "gap-bar.yaml") << "name: Gap Bar\nchannels: 10\nchannel_map:\n  1: dimmer\n  4: strobe\n";
  // The template was written after the routes were registered and is found all the same, so the
  // catalog has to be read while a request is served and not just at start.
  a = call("PUT", "/api/fixtures/0", R"({"restamp_from": "gap-bar"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // The highest mapped channel is 4, but the declared 10 wins. This differs from a map sent by
  // hand, where the highest channel decides.
  EXPECT_EQ(a.body["fixture"]["channels"], 10);

  // A new map sets the footprint to its highest channel, whatever the body said.
  a = call("PUT", "/api/fixtures/1", R"({"channels": 99, "channel_map": {"1": "dimmer", "6": "strobe"}})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // Channel 6 is the highest key of the new map, so the 99 in the same body is ignored.
  EXPECT_EQ(a.body["fixture"]["channels"], 6);
  EXPECT_EQ(file_fixtures()[1]["channels"], 6);

  const std::string before = home_.file_text();
  // The rig has two fixtures, so index 2 is the first one out of range. An empty name or an empty
  // map is refused, whereas leaving the field out, as the edits above do, keeps the old value.
  const std::vector<std::tuple<std::string, std::string, int, Json>> refusals = {
      {"/api/fixtures/2", R"({"name": "x"})", 404, Json{{"error", "index 2 out of range"}}},
      {"/api/fixtures/0", R"({"role": "lead"})", 400,
       Json{{"error", "role must be one of ['ambient', 'bass_mover', 'high_accent', 'mid_wash']"}}},
      {"/api/fixtures/0", R"({"name": ""})", 400, Json{{"error", "name is required"}}},
      {"/api/fixtures/0", R"({"channel_map": {}})", 400, Json{{"error", "channel_map cannot be empty"}}},
      {"/api/fixtures/0", R"({"restamp_from": "ghost"})", 400, Json{{"error", "No template in catalog: ghost"}}},
  };
  for (const auto& [path, body, status, answer] : refusals) {
    a = call("PUT", path, body);
    EXPECT_EQ(a.status, status) << body;
    EXPECT_EQ(a.body, answer) << body;
  }
  // A word and a negative number do not count as an index and end in 404, whatever the body holds.
  EXPECT_EQ(call("PUT", "/api/fixtures/first", "{}").status, 404);
  EXPECT_EQ(call("PUT", "/api/fixtures/-1", "{}").status, 404);
  EXPECT_EQ(home_.file_text(), before);
}

TEST_F(FixtureRoutes, deleting_answers_the_removed_name_and_reloads) {
  // The second entry has no name, so that the answer to its removal shows the placeholder.
  use_rig("fixtures:\n  - {name: A, address: 1, role: ambient, channel_map: {1: dimmer}}\n"
          "  - {address: 5, role: ambient, channel_map: {1: dimmer}}\n");
  // Index 1 goes first, so A keeps index 0 for the next request.
  Answer a = call("DELETE", "/api/fixtures/1");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["removed"], (Json{{"name", "?"}, {"index", 1}}));
  EXPECT_EQ(a.body["fixtures"].size(), 1u);
  a = call("DELETE", "/api/fixtures/0");
  EXPECT_EQ(a.body["removed"], (Json{{"name", "A"}, {"index", 0}}));
  // Removing the last fixture must reload too and leave an empty running rig, not the previous
  // one.
  EXPECT_EQ(running_names(), std::vector<std::string>{});
  // The same request is now out of range, because the list is empty.
  a = call("DELETE", "/api/fixtures/0");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, (Json{{"error", "index 0 out of range"}}));
}

TEST_F(FixtureRoutes, catalog_template_and_channel_type_listings) {
  const Answer catalog = call("GET", "/api/fixtures/catalog");
  ASSERT_EQ(catalog.status, 200);
  // The three templates of SetUp(), including the one without channels, come sorted by id, which
  // puts acme-spot at index 1.
  ASSERT_EQ(catalog.body["templates"].size(), 3u);
  EXPECT_EQ(catalog.body["templates"][1]["id"], "acme-spot");
  // The YAML names no role, so the listing has to work out this default itself.
  EXPECT_EQ(catalog.body["templates"][1]["default_role"], "bass_mover");

  const Answer one = call("GET", "/api/fixtures/catalog/acme-spot");
  ASSERT_EQ(one.status, 200);
  // With alphabetical keys channel_map would come before id. The check holds because Json keeps
  // the order of insertion and id goes in first.
  EXPECT_EQ(one.body.begin().key(), "id");
  EXPECT_EQ(one.body["id"], "acme-spot");
  EXPECT_EQ(one.body["channel_map"]["4"]["range"], Json::array({10, 200}));
  EXPECT_EQ(call("GET", "/api/fixtures/catalog/ghost").body, (Json{{"error", "Unknown template: ghost"}}));
  // A parent folder as the id is answered like an unknown template.
  EXPECT_EQ(call("GET", "/api/fixtures/catalog/..").status, 404);

  const Json types = call("GET", "/api/fixtures/channel-types").body["types"];
  // The listing must cover the whole CHANNEL_TYPES table, including types without a description.
  ASSERT_EQ(types.size(), CHANNEL_TYPES.size());
  EXPECT_EQ(types[0], (Json{{"type", "beam"}, {"description", "Beam control (focus/zoom/iris depending on fixture)."}}));
  // Compares neighbours with strict less-than, which proves both alphabetical order and the
  // absence of duplicates.
  for (std::size_t i = 1; i < types.size(); ++i) EXPECT_LT(types[i - 1]["type"], types[i]["type"]);
  for (const Json& t : types) {
    if (t["type"] == "zoom") {
      // A type without a description still carries the key, with an empty text.
      EXPECT_EQ(t["description"], "");
    }
    if (t["type"] == "strobe") {
      EXPECT_EQ(t["description"], "Strobe speed; 0 off, higher = faster.");
    }
  }
}

TEST_F(FixtureRoutes, a_hand_edit_shows_as_a_pending_restart_until_a_reload) {
  // The starting point: file and running rig agree, so nothing is pending.
  EXPECT_EQ(call("GET", "/api/fixtures").body, (Json{{"fixtures", Json::array()}, {"restart_pending", false}}));
  // Writes the file directly, past config_ and the routes, as a text editor would.
  std::ofstream(home_.config_file())
      << "config_version: 4\nsetup_completed: true\nfixtures:\n  - {name: Hand, address: 1, channels: 1, role: ambient, channel_map: {1: dimmer}}\n";
  EXPECT_EQ(call("GET", "/api/fixtures").body["restart_pending"], true);
  // The addition must start from the file as it is now. Starting from the older copy in memory
  // would lose Hand.
  const Answer a = call("POST", "/api/fixtures", R"({"template_id": "acme-par"})");
  EXPECT_EQ(a.body["restart_pending"], false);
  // Adding the PAR reloads the whole file, so Hand begins to run as well and nothing is pending
  // any more.
  EXPECT_EQ(running_names(), (std::vector<std::string>{"Hand", "Acme PAR"}));
  // Hand takes slot 1 alone, so the next free one is 2.
  EXPECT_EQ(a.body["fixtures"][1]["address"], 2);
}

// Reading the file, choosing an address and writing back must happen as one step per request.
// Otherwise two threads could choose the same slot, or one could overwrite the other's entry.
TEST_F(FixtureRoutes, parallel_additions_all_land_without_overlap) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([this] { EXPECT_EQ(call("POST", "/api/fixtures", R"({"template_id": "acme-par"})").status, 200); });
  }
  // The threads use the members of this test object, so they have to finish before the file is
  // read and before the test ends.
  for (auto& t : threads) t.join();
  const Json fixtures = file_fixtures();
  ASSERT_EQ(fixtures.size(), 10u);
  std::vector<long long> addresses;
  for (const Json& f : fixtures) addresses.push_back(f["address"].get<long long>());
  // The threads may finish in any order, so the addresses are sorted first. Ten blocks of eight
  // then start at 1, 9 and so on up to 73.
  std::sort(addresses.begin(), addresses.end());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(addresses[i], 1 + 8 * i);
  EXPECT_EQ(call("GET", "/api/fixtures").body["restart_pending"], false);
}

TEST_F(FixtureRoutes, a_catalog_refresh_lists_the_new_templates_or_says_why_not) {
  test::FakeHttpServer endpoint;
  // An archive with a single template that the catalog folder does not hold yet.
  const std::string archive = test::make_tar_gz({{"fresh-wash.yaml", "name: Fresh Wash\nchannels: 2\ncategory: wash\n"
                                                                     "channel_map:\n  1: dimmer\n  2: strobe\n"}});
  // Plays the catalog service: one path describes the archive by its hash, and other paths return
  // the archive itself.
  endpoint.set([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/catalog/latest.json") {
      // Any 64 hex digits other than the archive's: the download is refused.
      return res.set_content(Json{{"hash", std::string(64, 'a')}, {"fixture_count", 1}}.dump(), "application/json");
    }
    res.set_content(archive, "application/gzip");
  });
  ::setenv("BEATFORGE_CATALOG_URL", (endpoint.url() + "/catalog").c_str(), 1);
  const Answer refused = call("POST", "/api/fixtures/catalog/refresh");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body["ok"], false);
  // rfind with position 0 tests whether the message starts with this text, so whatever follows the
  // first twelve digits is left open.
  EXPECT_EQ(refused.body["error"].get<std::string>().rfind("Downloaded tarball hash mismatch: expected aaaaaaaaaaaa", 0), 0u);
  // A refused download must leave the catalog as it was, with its three templates.
  EXPECT_EQ(call("GET", "/api/fixtures/catalog").body["templates"].size(), 3u);

  // The same archive is now announced with its true hash, so the hash is the one difference from
  // the refused attempt.
  endpoint.set([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/catalog/latest.json") {
      return res.set_content(Json{{"hash", test::sha256_of(archive)}, {"fixture_count", 1}}.dump(), "application/json");
    }
    res.set_content(archive, "application/gzip");
  });
  // The address is taken from the environment variable, which is still set for this request. It is
  // removed right after, before the assertions, so that a failing one cannot leave it set for
  // other tests.
  const Answer fresh = call("POST", "/api/fixtures/catalog/refresh");
  ::unsetenv("BEATFORGE_CATALOG_URL");
  ASSERT_EQ(fresh.status, 200) << fresh.text;
  EXPECT_EQ(fresh.body["up_to_date"], false);
  EXPECT_EQ(fresh.body["fixture_count"], 1);
  // The new template joins the three existing ones; the refresh does not replace the folder's
  // content.
  ASSERT_EQ(fresh.body["templates"].size(), 4u);
  EXPECT_EQ(fresh.body["templates"][2]["id"], "fresh-wash");  // sorted by id
  // Added from the new template at once, no restart.
  const Answer added = call("POST", "/api/fixtures", R"({"template_id": "fresh-wash"})");
  EXPECT_EQ(added.body["fixtures"][0]["stamped_from"], "fresh-wash");
}

}  // namespace
}  // namespace beatforge::web
