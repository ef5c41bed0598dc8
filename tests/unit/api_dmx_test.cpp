// The DMX routes over a real configuration file and catalog folder, with the RDM wire played
// by fake Art-Net nodes (the walk and the SET are the real ones).
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "core/state.h"
#include "runtime/app.h"
#include "support/config_home.h"
#include "support/fake_artnet_nodes.h"
#include "support/route_call.h"
#include "support/temp_dir.h"
#include "web/api_routes.h"

namespace beatforge::web {
namespace {

using test::Answer;
using test::FakeFixture;
using test::FakeNodes;

// Drives the DMX routes through a real Router, with a temporary configuration home and a temporary
// catalog folder. A test puts fixtures on wire_ and a configuration in the file, sends requests
// through call(), then compares the answer with the file, the show state and the datagrams kept in
// wire_->sent. The routes share state_, config_, context_ and wire_ with the test, so a change
// made between two requests is seen by the next one. use_file() registers the routes anew; tests
// that need another starting file call it before their first request.
class DmxRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a route can read it. The template declares 12 channels but maps three of them.
    std::ofstream(catalog_.path() / "acme-spot.yaml")
        << "name: Acme Spot\nmanufacturer: Acme\nchannels: 12\ncategory: moving_head\nchannel_map:\n  1: pan\n"
           "  2: tilt\n  3: dimmer\n";
    use_file("fixtures: []\n");
  }

  // Replaces the whole file and builds a new router over it. `rest` must hold further top-level
  // YAML keys, because it is appended to the two written here. Setup starts as not completed, so
  // that a test can see a route complete it.
  void use_file(const std::string& rest) {
    home_.use_config(*config_, "config_version: 4\nsetup_completed: false\n" + rest);
    // The routes of an earlier call, such as the one in SetUp(), go away with the old router and
    // are not registered twice.
    router_ = Router();
    RouteDeps deps{state_, config_, context_, Platform::Linux};
    deps.user_dir = home_.prefs_dir();
    deps.catalog_dir = catalog_.path();
    // Every socket the routes ask for is a new FakeNodes on the same wire. The shared pointer is
    // captured by value, so the wire stays alive with the lambda, and nodes that a test sets after
    // registration are still found.
    deps.rdm_socket = [w = wire_] { return std::make_unique<FakeNodes>(w); };
    // RDM time is read from the wire instead of the system clock, so the fake controls how time
    // passes during a walk.
    deps.rdm_clock = [w = wire_] { return w->now; };
    register_routes(router_, deps, nullptr);
  }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return test::call_route(router_, method, target, body);
  }
  // Each body is refused by the route with its status and error text.
  struct Refused {
    std::string body;
    int status;
    std::string error;
  };
  // Sends the bodies as POST requests in order. It does not look at the file, so a caller that
  // expects nothing to be written compares the file text itself.
  void expect_refused(const std::string& target, const std::vector<Refused>& cases) {
    for (const auto& c : cases) {
      const auto a = call("POST", target, c.body);
      EXPECT_EQ(a.status, c.status) << c.body;
      EXPECT_EQ(a.body["error"], c.error) << c.body;
    }
  }
  // Loads the file into a separate object, so a test sees what reached the disk and not what
  // config_ holds in memory.
  Json file_document() {
    BeatforgeConfig fresh;
    fresh.load_permissive(home_.config_file());
    return fresh.document();
  }

  test::ConfigHome home_;
  test::TempDir catalog_;
  std::shared_ptr<ShowState> state_ = std::make_shared<ShowState>();
  std::shared_ptr<BeatforgeConfig> config_ = std::make_shared<BeatforgeConfig>();
  std::shared_ptr<AppContext> context_ = std::make_shared<AppContext>();
  std::shared_ptr<FakeNodes::Wire> wire_ = std::make_shared<FakeNodes::Wire>();
  Router router_;
};

TEST_F(DmxRoutes, the_enable_switch_is_written_and_applied_by_the_dmx_reload) {
  auto a = call("PUT", "/api/dmx/enabled", R"({"enabled": true})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"enabled", true}, {"live", false}, {"restart_required", true}}));  // no reload attached

  int reloads = 0;
  // The reload is attached after the routes were registered and still takes effect, so the routes
  // must look it up in the context at request time. The lambda refers to a local counter and must
  // not run after the test body ends.
  context_->set_dmx_reload([&] {
    ++reloads;
    return Json{{"ok", true}, {"live", true}};
  });
  a = call("PUT", "/api/dmx/enabled", R"({"enabled": false})");
  // The reload reported live, so live turns true and restart_required turns false, the reverse of
  // the first answer.
  EXPECT_EQ(a.body, (Json{{"enabled", false}, {"live", true}, {"restart_required", false}}));
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(file_document()["dmx"]["enabled"], false);
  // A non-empty string is not taken as true merely for being non-empty: "off" is answered as
  // disabled.
  EXPECT_EQ(call("PUT", "/api/dmx/enabled", R"({"enabled": "off"})").body["enabled"], false);
  EXPECT_EQ(call("GET", "/api/dmx").body["enabled"], false);
}

TEST_F(DmxRoutes, protocol_and_node_edits_answer_their_errors_and_write_nothing_then) {
  // One request with its expected status and its complete answer, so an extra or missing key in
  // the answer fails too.
  struct Case {
    std::string method, target, body;
    int status;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"PUT", "/api/dmx/protocol", R"({"protocol": "dmx512"})", 400, {{"error", "protocol must be artnet, sacn, or both"}}},
      {"PUT", "/api/dmx/protocol", R"({"protocol": "both"})", 200, {{"protocol", "both"}, {"restart_required", true}}},
      {"POST", "/api/dmx/nodes", R"({"ip": "   "})", 400, {{"error", "ip is required"}}},
      {"POST", "/api/dmx/nodes", R"({"ip": "10.0.0.5", "universe": "one"})", 400, {{"error", "universe must be an integer"}}},
      {"POST", "/api/dmx/nodes", R"({"ip": "10.0.0.5", "universe": 32768})", 400, {{"error", "universe must be 0-32767"}}},
      {"POST", "/api/dmx/nodes", R"({"ip": " 10.0.0.5 ", "universe": 3})", 200,
       {{"nodes", Json::array({{{"ip", "10.0.0.5"}, {"universe", 3}}})}, {"restart_required", true}}},
      {"POST", "/api/dmx/nodes", R"({"ip": "10.0.0.6"})", 200,
       {{"nodes", Json::array({{{"ip", "10.0.0.5"}, {"universe", 3}}, {{"ip", "10.0.0.6"}, {"universe", 0}}})},
        {"restart_required", true}}},
      {"PUT", "/api/dmx/nodes/2", R"({"ip": "10.0.0.7"})", 404, {{"error", "index 2 out of range"}}},
      {"PUT", "/api/dmx/nodes/1", R"({"ip": "10.0.0.7", "universe": 1})", 200,
       {{"nodes", Json::array({{{"ip", "10.0.0.5"}, {"universe", 3}}, {{"ip", "10.0.0.7"}, {"universe", 1}}})},
        {"restart_required", true}}},
      {"DELETE", "/api/dmx/nodes/5", "", 404, {{"error", "index 5 out of range"}}},
      {"DELETE", "/api/dmx/nodes/0", "", 200,
       {{"nodes", Json::array({{{"ip", "10.0.0.7"}, {"universe", 1}}})}, {"restart_required", true}}},
  };
  for (const auto& c : cases) {
    const auto a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.target << " " << c.body;
  }
  // An index that is not a number is answered as not found, not as a bad request.
  EXPECT_EQ(call("DELETE", "/api/dmx/nodes/x").status, 404);
  const Json dmx = call("GET", "/api/dmx").body;
  EXPECT_EQ(dmx["protocol"], "both");
  // What is left is the result of the accepted cases alone; a refused one that had written
  // something would show here.
  EXPECT_EQ(dmx["nodes"], Json::array({{{"ip", "10.0.0.7"}, {"universe", 1}}}));
}

TEST_F(DmxRoutes, discovery_pauses_output_lists_overlaps_and_reports_progress) {
  use_file(
      "fixtures:\n"
      "  - {name: Front, address: 15, universe: 0, channels: 4, role: ambient, channel_map: {1: dimmer}}\n"
      "  - {name: Back, address: 18, universe: 0, channels: 4, role: ambient, channel_map: {1: dimmer}}\n"
      "  - {name: Other, address: 10, universe: 1, channels: 4, role: ambient, channel_map: {1: dimmer}}\n");
  // Takes slots 10 to 17. Front covers 15 to 18 and shares 15 to 17 with it; Back starts at 18,
  // one slot past the end; Other covers 10 to 13 but in universe 1. So Front is the one overlap
  // expected.
  FakeFixture at10;
  at10.footprint = 8;
  at10.start = 10;
  // A device without a DMX footprint. Its start value 0xFFFF is no real slot and must come out as
  // address 0, with no overlaps.
  FakeFixture unknown = test::fixture_with_uid(RdmUid(0x7A70, 5));
  unknown.footprint = 0;
  unknown.start = 0xFFFF;
  wire_->nodes = {{"10.0.0.9", {at10, unknown}}};
  state_->set_engine_playing(true);
  // Starts as true so that the test also fails when no reply passes through the hook. Once a reply
  // finds the engine paused, the value stays false.
  bool playing_during_walk = true;
  // Looks at the engine state in the middle of the walk and passes the reply on unchanged, so
  // discovery itself is not disturbed.
  wire_->tamper = [&](const RdmPacket&, RdmPacket reply) {
    playing_during_walk = playing_during_walk && state_->engine_playing();
    return std::vector<test::Bytes>{encode_rdm(reply)};
  };

  const auto a = call("POST", "/api/dmx/discover");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_FALSE(playing_during_walk);
  // The show was playing before the request, so discovery has to put it back into that state.
  EXPECT_TRUE(state_->engine_playing());
  EXPECT_EQ(a.body["broadcast_used"], true);
  EXPECT_EQ(a.body["configured_nodes"], Json::array());
  ASSERT_EQ(a.body["fixtures"].size(), 2u);
  const Json first = a.body["fixtures"][0];
  EXPECT_EQ(first["uid"], "02A0:00001234");
  EXPECT_EQ(first["source_node_ip"], "10.0.0.9");
  EXPECT_EQ(first["overlap_candidates"],
            Json::array({{{"index", 0}, {"name", "Front"}, {"address", 15}, {"channels", 4}, {"universe", 0}}}));
  EXPECT_EQ(a.body["fixtures"][1]["dmx_start_address"], 0);
  EXPECT_EQ(a.body["fixtures"][1]["overlap_candidates"], Json::array());
  // The POST answers after the walk has finished, so the status is already done. The device
  // without a footprint counts among the two UIDs as well.
  EXPECT_EQ(call("GET", "/api/dmx/discover/status").body,
            (Json{{"running", false}, {"phase", "done"}, {"uids_total", 2}, {"uids_done", 2}}));
  std::vector<std::string> log;
  for (const auto& e : state_->recent_log(50)) log.push_back(e.message);
  EXPECT_NE(std::find(log.begin(), log.end(), "Output paused \u2014 RDM discovery"), log.end());
  // The resume message must be the last one, while the pause message may stand anywhere before it.
  EXPECT_EQ(log.back(), "Output resumed");
}

TEST_F(DmxRoutes, discovery_asks_the_configured_nodes) {
  // The second node has no ip. It is left out of the nodes to ask instead of making the request
  // fail.
  use_file("dmx:\n  nodes:\n    - {ip: 10.0.0.9, universe: 0}\n    - {universe: 1}\nfixtures: []\n");
  wire_->nodes = {{"10.0.0.9", {FakeFixture{}}}};
  const auto a = call("POST", "/api/dmx/discover");
  EXPECT_EQ(a.body["broadcast_used"], false);
  EXPECT_EQ(a.body["configured_nodes"], Json::array({"10.0.0.9"}));
  // With a configured node the first datagram goes straight to its address. at(0) throws if
  // nothing was sent, so an empty list fails cleanly.
  EXPECT_EQ(wire_->sent.at(0).second, (Endpoint{*parse_ipv4("10.0.0.9"), ARTNET_PORT}));
}

TEST_F(DmxRoutes, adding_reviewed_fixtures_replaces_the_chosen_entries_in_one_write) {
  use_file(
      "fixtures:\n"
      "  - {name: A, address: 1, channels: 4, role: ambient, channel_map: {1: dimmer}}\n"
      "  - {name: B, address: 5, channels: 4, role: ambient, channel_map: {1: dimmer}}\n"
      "  - {name: C, address: 9, channels: 4, role: ambient, channel_map: {1: dimmer}}\n");
  // Gives the accepted request something to clear; the last check expects the list to be empty.
  state_->push_notification("first_run_dmx_discover", "info", "Auto-added", "detail");
  const std::string before = home_.file_text();
  expect_refused("/api/dmx/discover/add", {
      {R"({"fixtures": []})", 400, "No fixtures in request"},
      {R"({"fixtures": [{"role": "spotlight"}]})", 400,
       "role must be one of ['ambient', 'bass_mover', 'high_accent', 'mid_wash']"},
      {R"({"fixtures": [{"template_id": "nope"}]})", 400, "Stamp failed: No template in catalog: nope"},
      {R"({"fixtures": [{}], "replace_indices": ["1"]})", 400, "replace_indices must be integers"},
      {R"({"fixtures": [{}], "replace_indices": [7]})", 400,
       "replace_indices contains out-of-range index 7 (have 3 existing fixtures)"},
  });
  // Comparing the full text shows that the refusals leave the file untouched, down to its
  // formatting.
  EXPECT_EQ(home_.file_text(), before);

  // Index 1 is named twice but removes B once, so replaced is 1. A and C keep their order and the
  // new entries follow them. The empty name falls back to the template's name, and a null
  // template_id is accepted as a fixture without a template.
  const auto a = call("POST", "/api/dmx/discover/add",
                      R"({"fixtures": [{"template_id": "acme-spot", "name": "", "address": 20, "role": "bass_mover",
                                        "uid": "02A0:00001234", "source_node_ip": "10.0.0.9"},
                                       {"template_id": null, "name": "RDM 7A70:00000005", "address": 40}],
                          "replace_indices": [1, 1]})");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["added"], 2);
  EXPECT_EQ(a.body["replaced"], 1);
  EXPECT_EQ(a.body["restart_required"], true);  // no fixture reload attached here
  std::vector<std::string> names;
  for (const auto& f : a.body["fixtures"]) names.push_back(f["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "Acme Spot", "RDM 7A70:00000005"}));
  const Json spot = a.body["fixtures"][2];
  // The request's uid and source_node_ip are stored under names with an rdm_ prefix; a repatch
  // later reads them from there.
  EXPECT_EQ(spot["rdm_uid"], "02A0:00001234");
  EXPECT_EQ(spot["rdm_source_node_ip"], "10.0.0.9");
  EXPECT_EQ(spot["stamped_from"], "acme-spot");
  // The UID inside this fixture's name is plain text. Without a uid field no rdm_uid is stored.
  EXPECT_FALSE(a.body["fixtures"][3].contains("rdm_uid"));
  // Completion must reach both the file, which started with false, and the configuration object in
  // memory.
  EXPECT_EQ(file_document()["setup_completed"], true);
  EXPECT_TRUE(config_->setup_completed());
  EXPECT_TRUE(state_->get_notifications().empty());
}

TEST_F(DmxRoutes, a_repatch_writes_the_address_only_when_the_fixture_acknowledges) {
  use_file(
      "fixtures:\n"
      "  - {name: Hand, address: 1, channels: 4, role: ambient, channel_map: {1: dimmer}}\n"
      "  - {name: Spot, address: 20, channels: 12, role: ambient, channel_map: {1: dimmer}, rdm_uid: 02A0:00001234,"
      " rdm_source_node_ip: 10.0.0.9}\n"
      "  - {name: Odd, address: 40, channels: 1, role: ambient, channel_map: {1: dimmer}, rdm_uid: not-a-uid}\n");
  // The default FakeFixture has the UID 02A0:00001234, which is the one given to Spot.
  wire_->nodes = {{"10.0.0.9", {FakeFixture{}}}};
  const std::string before = home_.file_text();
  // The three entries serve different refusals: Hand has no UID, Odd has one that cannot be
  // parsed, and index 9 does not exist. Address 513 is one past the last DMX slot.
  expect_refused("/api/dmx/repatch", {
      {R"({"fixture_index": 1})", 400, "fixture_index and address are required ints"},
      {R"({"fixture_index": 1, "address": 513})", 400, "address must be 1-512"},
      {R"({"fixture_index": 9, "address": 100})", 404, "fixture_index 9 out of range"},
      {R"({"fixture_index": 0, "address": 100})", 400,
       "Fixture has no rdm_uid (was not added via Autodiscover). Edit the address manually and re-address the fixture "
       "from its physical menu."},
      {R"({"fixture_index": 2, "address": 100})", 500, "Invalid rdm_uid in config: not-a-uid"},
  });
  // The node still carries the fixture, but the fixture does not acknowledge the SET. The route
  // must hear the acknowledgement before it writes, or the file would name an address the fixture
  // never took.
  wire_->nodes[0].fixtures[0].acks_set = false;
  auto a = call("POST", "/api/dmx/repatch", R"({"fixture_index": 1, "address": 100})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body["error"],
            "Fixture 02A0:00001234 did not ACK the SET. Check that it's powered on, on the same universe, and that RDM "
            "is enabled on your Art-Net node.");
  EXPECT_EQ(home_.file_text(), before);

  wire_->nodes[0].fixtures[0].acks_set = true;
  a = call("POST", "/api/dmx/repatch", R"({"fixture_index": 1, "address": 100})");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["fixture"]["address"], 100);
  EXPECT_EQ(a.body["restart_required"], true);
  EXPECT_EQ(file_document()["fixtures"][1]["address"], 100);
  // The SET is the last datagram sent. Its address is a 16-bit number with the high byte first, so
  // 100 becomes 0x00, 100.
  const auto set = decode_art_rdm(wire_->sent.back().first);
  EXPECT_EQ(set->parameter_data, (test::Bytes{0x00, 100}));
  // The file has no dmx nodes, so the target comes from the fixture's own rdm_source_node_ip.
  EXPECT_EQ(wire_->sent.back().second, (Endpoint{*parse_ipv4("10.0.0.9"), ARTNET_PORT}));
}

}  // namespace
}  // namespace beatforge::web
