// The Govee routes over a real configuration file, with the LAN scan answering from a list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "core/state.h"
#include "govee/config_io.h"
#include "govee/discovery.h"
#include "runtime/app.h"
#include "support/config_home.h"
#include "support/route_call.h"
#include "web/api_routes.h"

namespace beatforge::web {
namespace {

using test::Answer;

// Drives the Govee routes with the network and the clock replaced. A scan returns whatever
// answers_ holds or throws when scan_fails_ is set, and time is the number in now_, so a test
// arranges these before a request and then checks the answer and the file. attach_reload() stands
// in for the running Govee output: its result decides whether a change is answered as live, and
// reloads_ counts how often a change caused one. use_file() registers the routes again over a new
// file but leaves the context, and with it an attached reload, in place.
class GoveeRoutes : public ::testing::Test {
 protected:
  void SetUp() override { use_file("govee:\n  enabled: false\n  devices: []\n"); }

  void use_file(const std::string& rest) {
    home_.use_config(*config_, "config_version: 4\nsetup_completed: false\n" + rest);
    router_ = Router();
    RouteDeps deps{state_, config_, context_, Platform::Linux};
    deps.user_dir = home_.prefs_dir();
    // The lambda reads the members at scan time, so a test can change the answers between two
    // requests without registering the routes again.
    deps.govee_scan = [this](double timeout) {
      ++scans_;
      last_timeout_ = timeout;
      // The routes turn this error into different results: the scan and autopopulate requests fail
      // with 500, while the status request treats it as a scan without answers.
      if (scan_fails_) throw GoveeScanError("receive failed");
      return answers_;
    };
    deps.govee_clock = [this] { return now_.load(); };
    register_routes(router_, deps, nullptr);
  }
  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return test::call_route(router_, method, target, body);
  }
  // Can be called after the routes are registered, as they look the reload up when a change is
  // made. The result is copied into the lambda and returned unchanged on every run; attaching
  // again replaces it but does not reset the counter.
  void attach_reload(Json result) {
    context_->set_govee_reload([this, result] {
      ++reloads_;
      return result;
    });
  }
  // Reads the govee section from the disk, without the product names that the answers add.
  Json file() { return govee_io::read_govee(home_.config_file()); }

  test::ConfigHome home_;
  std::shared_ptr<ShowState> state_ = std::make_shared<ShowState>();
  std::shared_ptr<BeatforgeConfig> config_ = std::make_shared<BeatforgeConfig>();
  std::shared_ptr<AppContext> context_ = std::make_shared<AppContext>();
  Router router_;
  std::vector<GoveeScanEntry> answers_;
  bool scan_fails_ = false;
  std::atomic<int> scans_{0};
  double last_timeout_ = 0.0;
  int reloads_ = 0;
  // Starts at 1000 seconds, so the times in the status answers can be worked out by hand.
  std::atomic<double> now_{1000.0};
};

const std::vector<GoveeScanEntry> THREE = {
    {"H6076", "10.0.0.1", "AA:01"}, {"H6008", "10.0.0.2", "AA:02"}, {"H61A0", "10.0.0.3", "AA:03"}};

TEST_F(GoveeRoutes, the_section_is_listed_with_product_names_and_the_switch_applied_live) {
  use_file("govee:\n  enabled: true\n  devices:\n    - {sku: h6076, name: Floor, role: accent}\n    - {sku: H0000}\n");
  // The product is found although the SKU is in lower case, and the SKU is given back as written.
  // An unknown SKU gets a null name and no error.
  EXPECT_EQ(call("GET", "/api/govee").body, Json::parse(R"({"enabled": true, "devices": [
    {"sku": "h6076", "name": "Floor", "role": "accent", "product_name": "RGBIC Floor Lamp"},
    {"sku": "H0000", "product_name": null}]})"));

  // Without a reload attached the change waits for a restart; an empty body switches off.
  EXPECT_EQ(call("PUT", "/api/govee/enabled", "{}").body,
            (Json{{"enabled", false}, {"live", false}, {"restart_required", true}}));
  EXPECT_EQ(file()["enabled"], false);
  attach_reload({{"ok", true}, {"count", 1}});
  // The text "yes" counts as true and is answered as a real boolean.
  EXPECT_EQ(call("PUT", "/api/govee/enabled", R"({"enabled": "yes"})").body,
            (Json{{"enabled", true}, {"live", true}, {"restart_required", false}}));
  // The first switch ran before the reload was attached, so one run is counted.
  EXPECT_EQ(reloads_, 1);
  // An empty object is accepted and switches off, but a body that is not JSON is refused.
  EXPECT_EQ(call("PUT", "/api/govee/enabled", "not json").status, 400);
}

TEST_F(GoveeRoutes, device_edits_and_their_errors) {
  // The reload reports a failure. The edits must still be written and answered with 200, but as
  // not live and in need of a restart.
  attach_reload({{"ok", false}, {"count", 0}, {"error", "Discovery failed: x"}});
  struct Case {
    std::string method, target, body;
    int status;
    Json answer;
  };
  // Answers list the devices as written, each with its product name for the page.
  const Json one = Json::parse(R"([{"sku": "H6076", "name": "H6076", "ble_id": "AA:01", "product_name": "RGBIC Floor Lamp"}])");
  // Desk has no ble_id because the request sent an empty one, and an empty value is left out
  // rather than stored.
  const Json two = Json::parse(R"([{"sku": "H6076", "name": "H6076", "ble_id": "AA:01", "product_name": "RGBIC Floor Lamp"},
                                   {"sku": "H6008", "name": "Desk", "product_name": "Smart Light Bulb"}])");
  // The cases run in order on one file. The first accepted POST trims its values, stores bt_mac as
  // ble_id, drops role and extra, and uses the SKU as the missing name. The second makes two
  // entries, so index 2 is out of range. Deleting entry 0 leaves Desk.
  const std::vector<Case> cases = {
      {"POST", "/api/govee/devices", R"({"name": "No SKU"})", 400, {{"error", "sku is required"}}},
      {"POST", "/api/govee/devices", R"({"sku": "   "})", 400, {{"error", "sku is required"}}},
      {"POST", "/api/govee/devices", R"({"sku": "  H6076 ", "bt_mac": " AA:01 ", "role": "x", "extra": 1})", 200,
       {{"devices", one}, {"live", false}, {"restart_required", true}}},
      {"POST", "/api/govee/devices", R"({"sku": "H6008", "name": " Desk ", "ble_id": ""})", 200,
       {{"devices", two}, {"live", false}, {"restart_required", true}}},
      {"PUT", "/api/govee/devices/2", R"({"sku": "H6008"})", 404, {{"error", "index 2 out of range"}}},
      {"PUT", "/api/govee/devices/0", R"({"name": "x"})", 400, {{"error", "sku is required"}}},
      {"DELETE", "/api/govee/devices/5", "", 404, {{"error", "index 5 out of range"}}},
      {"PUT", "/api/govee/devices/x", R"({"sku": "H6008"})", 404, nullptr},
      {"DELETE", "/api/govee/devices/-1", "", 404, nullptr},
      {"DELETE", "/api/govee/devices/0", "", 200,
       {{"devices", Json::parse(R"([{"sku": "H6008", "name": "Desk", "product_name": "Smart Light Bulb"}])")},
        {"live", false}, {"restart_required", true}}},
  };
  for (const Case& c : cases) {
    const Answer a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body;
    // A null answer marks the cases where the status alone is checked.
    if (!c.answer.is_null()) {
      EXPECT_EQ(a.body, c.answer) << c.method << " " << c.target << " " << c.body;
    }
  }
  EXPECT_EQ(file()["devices"], Json::parse(R"([{"sku": "H6008", "name": "Desk"}])"));
  // The two accepted POSTs and the one accepted DELETE. The seven refused requests must not cause
  // a reload.
  EXPECT_EQ(reloads_, 3);  // one per change written
}

TEST_F(GoveeRoutes, editing_an_entry_replaces_it_whole_and_drops_its_role) {
  use_file("govee:\n  devices:\n    - {sku: H6076, name: Floor, role: accent, ble_id: 'AA:01'}\n");
  // The body names neither role nor ble_id, and both disappear from the stored entry instead of
  // being merged in.
  const Answer a = call("PUT", "/api/govee/devices/0", R"({"sku": "H6076", "name": "Lamp"})");
  EXPECT_EQ(file()["devices"], Json::parse(R"([{"sku": "H6076", "name": "Lamp"}])"));
  EXPECT_EQ(a.body["devices"], Json::parse(R"([{"sku": "H6076", "name": "Lamp", "product_name": "RGBIC Floor Lamp"}])"));
}

TEST_F(GoveeRoutes, concurrent_adds_keep_every_entry) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The number is captured by value, since the loop changes its variable while the threads run.
    threads.emplace_back([this, i] {
      call("POST", "/api/govee/devices", R"({"sku": "H60)" + std::to_string(10 + i) + "\"}");
    });
  }
  for (auto& t : threads) t.join();
  // Each add reads the list, extends it and writes it back. Without a lock around the three steps
  // a thread could write an older list and lose an entry.
  EXPECT_EQ(file()["devices"].size(), 8u);
}

TEST_F(GoveeRoutes, scan_answers_what_was_found_or_why_not) {
  answers_ = {{"H6076", "10.0.0.1", "AA:01"}, {"H6008", "10.0.0.2", std::nullopt}};
  // A light that reports no MAC is listed with a null bt_mac; the key itself stays.
  EXPECT_EQ(call("POST", "/api/govee/scan").body, Json::parse(R"({"found": [
    {"sku": "H6076", "ip": "10.0.0.1", "bt_mac": "AA:01"}, {"sku": "H6008", "ip": "10.0.0.2", "bt_mac": null}]})"));
  // A requested scan listens for 3 seconds, twice as long as the 1.5 of the status request.
  EXPECT_EQ(last_timeout_, 3.0);
  scan_fails_ = true;
  const Answer a = call("POST", "/api/govee/scan");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, (Json{{"error", "Scan failed: receive failed"}}));
}

TEST_F(GoveeRoutes, status_tells_who_answered_lately_by_mac_or_sku) {
  use_file("govee:\n  devices:\n"
           "    - {sku: H6076, ble_id: 'AA:01'}\n"   // answers with its MAC
           "    - {sku: H6008, ble_id: 'AA:02'}\n"   // old firmware: answers without a MAC
           "    - {sku: H61A0}\n"                    // seen once, 30 s ago
           "    - {sku: H6199, ble_id: 'AA:09'}\n");  // never seen
  answers_ = {{"H61A0", "10.0.0.3", std::nullopt}};
  // This scan takes place at time 1000 and finds H61A0 alone. Its answer is ignored; what counts
  // is the remembered time.
  call("GET", "/api/govee/status");
  now_ = now_ + 30.0;
  answers_ = {{"H6076", "10.0.0.1", "AA:01"}, {"H6008", "10.0.0.2", std::nullopt}};
  const Answer a = call("GET", "/api/govee/status?force=1");
  EXPECT_EQ(last_timeout_, 1.5);
  // The second scan is at 1030. H6076 is matched by its MAC and H6008 by its SKU, though its entry
  // has a MAC. H61A0 was last seen at 1000, which gives 30 seconds and offline. H6199 has no time
  // at all, hence null and not a large number.
  EXPECT_EQ(a.body, Json::parse(R"({"scanned_at": 1030, "devices": [
    {"ble_id": "AA:01", "sku": "H6076", "online": true, "ip": "10.0.0.1", "last_seen_seconds_ago": 0},
    {"ble_id": "AA:02", "sku": "H6008", "online": true, "ip": "10.0.0.2", "last_seen_seconds_ago": 0},
    {"ble_id": null, "sku": "H61A0", "online": false, "ip": null, "last_seen_seconds_ago": 30},
    {"ble_id": "AA:09", "sku": "H6199", "online": false, "ip": null, "last_seen_seconds_ago": null}]})"));

  scan_fails_ = true;  // a failed scan is an empty one
  now_ = now_ + 1.0;
  // The address found one second earlier is not reused: after an empty scan ip is null.
  EXPECT_EQ(call("GET", "/api/govee/status").body["devices"][0]["ip"], nullptr);
}

TEST_F(GoveeRoutes, status_forgets_the_oldest_keys_beyond_its_bound) {
  use_file("govee:\n  devices:\n    - {sku: H6076, ble_id: 'AA:01'}\n");
  answers_ = {{"H6076", "10.0.0.1", "AA:01"}};
  // Records AA:01 at time 1000, the oldest entry in the memory from here on.
  call("GET", "/api/govee/status");
  for (int round = 0; round < 11; ++round) {  // 1,100 strangers, each seen later than AA:01
    answers_.clear();
    for (int i = 0; i < 100; ++i) {
      // The number runs from 0 to 1099 over the rounds, so each stranger is a new key and none
      // refreshes an older one.
      const std::string id = std::to_string(round * 100 + i);
      answers_.push_back({"X" + id, "10.1.0.1", "M" + id});
    }
    // Each round gets a later time, which makes it clear which key is the oldest.
    now_ = now_ + 1.0;
    call("GET", "/api/govee/status");
  }
  // The clock stands at 1011. If AA:01 were still remembered the answer would be 11; null shows
  // that its key was dropped.
  EXPECT_EQ(call("GET", "/api/govee/status").body["devices"][0]["last_seen_seconds_ago"], nullptr);
}

TEST_F(GoveeRoutes, autopopulate_adds_new_lights_once_enables_and_completes_setup) {
  attach_reload({{"ok", true}, {"count", 3}});
  state_->push_notification("first_run_govee_scan", "info", "Auto-added", "d");
  answers_ = THREE;
  // An empty body enables Govee as well; leaving it off takes an explicit false.
  Answer a = call("POST", "/api/govee/autopopulate", "");
  EXPECT_EQ(a.body["added"], 3);
  EXPECT_EQ(a.body["skipped"], 0);
  EXPECT_EQ(a.body["enabled"], true);
  EXPECT_EQ(a.body["live"], true);
  // This number is the count reported by the reload, not the number of entries added.
  EXPECT_EQ(a.body["live_count"], 3);
  EXPECT_EQ(a.body["restart_required"], false);
  EXPECT_EQ(file()["devices"], Json::parse(R"([{"sku": "H6076", "name": "H6076", "ble_id": "AA:01"},
    {"sku": "H6008", "name": "H6008", "ble_id": "AA:02"}, {"sku": "H61A0", "name": "H61A0", "ble_id": "AA:03"}])"));
  EXPECT_EQ(a.body["devices"][2]["product_name"], "Neon LED Rope Light");
  EXPECT_EQ(file()["enabled"], true);
  EXPECT_TRUE(config_->setup_completed());
  // Accepts a notification that was removed or one marked as dismissed. The test for an empty list
  // comes first, so index 0 is not read when there is none.
  EXPECT_TRUE(state_->get_notifications().empty() || state_->get_notifications()[0].dismissed);
  // Three lights are added with one reload, not one per light.
  EXPECT_EQ(reloads_, 1);

  // Again: nothing new, nothing written, no reload.
  const std::string before = home_.file_text();
  a = call("POST", "/api/govee/autopopulate", R"({"enable": true})");
  EXPECT_EQ(a.body["added"], 0);
  // The MACs are already in the file, so all three lights are skipped. With Govee enabled too
  // there is nothing to apply, and live is false because no reload ran.
  EXPECT_EQ(a.body["skipped"], 3);
  EXPECT_EQ(a.body["live"], false);
  EXPECT_EQ(a.body["restart_required"], false);
  EXPECT_EQ(home_.file_text(), before);
  EXPECT_EQ(reloads_, 1);
}

TEST_F(GoveeRoutes, autopopulate_without_enabling_and_when_nothing_new_but_govee_was_off) {
  answers_ = {{"H6008", "10.0.0.2", std::nullopt}};
  Answer a = call("POST", "/api/govee/autopopulate", R"({"enable": false})");
  EXPECT_EQ(a.body["added"], 1);
  // The light is stored, but an explicit false leaves the switch as it was.
  EXPECT_EQ(a.body["enabled"], false);
  EXPECT_EQ(file()["enabled"], false);
  EXPECT_EQ(a.body["restart_required"], true);  // added, and no reload attached

  // Lights without a MAC are added again each time; with nothing at all new Govee is still switched on.
  a = call("POST", "/api/govee/autopopulate", "");
  // Without a MAC the stored entry cannot be told to be the same lamp, so it counts as new.
  EXPECT_EQ(a.body["added"], 1);
  answers_.clear();
  attach_reload({{"ok", true}, {"count", 0}});
  // The request before this one enabled Govee, so the file is set back to off to test the switch
  // by itself.
  use_file("govee:\n  enabled: false\n  devices:\n    - {sku: H6076, ble_id: 'AA:01'}\n");
  attach_reload({{"ok", true}, {"count", 0}});
  a = call("POST", "/api/govee/autopopulate", "");
  EXPECT_EQ(a.body["added"], 0);
  EXPECT_EQ(file()["enabled"], true);
  // Turning the switch on is a change of its own and is reloaded, even though no light was added.
  EXPECT_EQ(reloads_, 1);

  scan_fails_ = true;
  a = call("POST", "/api/govee/autopopulate", "");
  // Unlike the status request, which takes a failed scan for an empty one, this one reports it, so
  // a failure is not mistaken for finding no lights.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, (Json{{"error", "Scan failed: receive failed"}}));
}

}  // namespace
}  // namespace beatforge::web
