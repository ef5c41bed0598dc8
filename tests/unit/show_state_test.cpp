/*
 * Exercises ShowState, the store that gathers the event log, notifications, overrides, director
 * decisions, hardware status and live frame values. Tests write through its methods or its
 * directly stored fields, then read back through a getter, get_state_snapshot, or both, so the
 * JSON view is held to the same rules as the getters. Overrides sit on top of director decisions
 * without replacing them, which is why the order of calls matters in that test. The last test
 * reads snapshots while a second thread writes.
 */
#include "core/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace beatforge {
namespace {

// Returns the keys in iteration order, so comparing with a list catches a reordered key as well as
// a missing or extra one.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ShowState, event_log_keeps_500_and_snapshot_shows_last_80_oldest_first) {
  ShowState state;
  // One entry more than the log holds, so exactly one must be dropped.
  for (int i = 1; i <= 501; ++i) state.log_event("line " + std::to_string(i));

  auto all = state.recent_log(1000);
  ASSERT_EQ(all.size(), 500U);
  EXPECT_EQ(all.front().message, "line 2");  // the 501st entry dropped the first
  EXPECT_EQ(all.back().message, "line 501");

  // Of the 500 kept lines, the snapshot takes the last 80: 501 - 80 + 1 = 422 is the oldest shown.
  Json log = state.get_state_snapshot()["recent_log"];
  ASSERT_EQ(log.size(), 80U);
  EXPECT_EQ(log.front()["message"], "line 422");
  EXPECT_EQ(log.back()["message"], "line 501");
  EXPECT_EQ(keys_of(log.back()), (std::vector<std::string>{"tick", "message", "rgb", "timestamp"}));
}

TEST(ShowState, log_entries_carry_frame_tick_and_colour) {
  ShowState state;
  state.log_event("before audio");
  // The tick is copied into an entry when it is logged, so the earlier entry keeps 0 after this
  // store.
  state.frame.tick.store(42);
  state.log_event("on a beat", LOG_OK);

  auto log = state.recent_log(2);
  EXPECT_EQ(log[0].tick, 0);
  EXPECT_EQ(log[0].rgb, LOG_INFO);
  EXPECT_EQ(log[1].tick, 42);
  EXPECT_EQ(log[1].rgb, LOG_OK);
  // A value above 1.0e9 can only be seconds since the Unix epoch, not time since the program
  // started.
  EXPECT_GT(log[1].timestamp, 1.0e9);
}

TEST(ShowState, log_text_is_made_valid_utf8) {
  ShowState state;
  state.log_event(std::string("node \xff\xfe ok \xE2\x9A\xA1"));
  // Each invalid byte gets its own replacement character, EF BF BD, while the valid three-byte
  // character at the end passes through unchanged.
  EXPECT_EQ(state.recent_log(1)[0].message, "node \xEF\xBF\xBD\xEF\xBF\xBD ok \xE2\x9A\xA1");
}

TEST(ShowState, notifications_keep_first_push_order_in_snapshot_and_newest_first_in_list) {
  ShowState state;
  state.push_notification("a", "info", "A");
  // The trailing false is the dismissible flag, read back from the snapshot below.
  state.push_notification("b", "warn", "B", "detail", Json::array({{{"id", "x"}, {"label", "X"}}}), false);
  EXPECT_TRUE(state.dismiss_notification("a"));
  // A dismissed entry disappears from the snapshot, leaving only "b".
  EXPECT_TRUE(state.get_state_snapshot()["notifications"].size() == 1);

  state.push_notification("a", "error", "A again");  // visible again, newest

  // The snapshot orders by first push, so "a" returns to its old place with its new title and its
  // dismissed flag reset.
  Json snap = state.get_state_snapshot()["notifications"];
  ASSERT_EQ(snap.size(), 2U);
  EXPECT_EQ(snap[0]["key"], "a");  // keeps its first position
  EXPECT_EQ(snap[0]["title"], "A again");
  EXPECT_EQ(snap[0]["dismissed"], false);
  EXPECT_EQ(keys_of(snap[1]), (std::vector<std::string>{"key", "level", "title", "detail", "actions", "timestamp",
                                                         "dismissed", "dismissible"}));
  EXPECT_EQ(snap[1]["actions"][0]["id"], "x");
  EXPECT_EQ(snap[1]["dismissible"], false);

  // Here the order follows the latest push. "a" leads because it was pushed again, not because it
  // came first.
  auto listed = state.get_notifications();
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].key, "a");
  EXPECT_EQ(listed[1].key, "b");
  // The two pushes may fall on the same clock reading, so equal timestamps are accepted.
  EXPECT_GE(listed[0].timestamp, listed[1].timestamp);
}

TEST(ShowState, dismiss_and_clear_of_unknown_keys_change_nothing) {
  ShowState state;
  state.push_notification("known", "info", "Known");
  EXPECT_FALSE(state.dismiss_notification("missing"));
  EXPECT_FALSE(state.clear_notification("missing"));
  EXPECT_EQ(state.get_notifications().size(), 1U);

  EXPECT_TRUE(state.clear_notification("known"));
  // The first clear removed the entry, so the key now counts as unknown.
  EXPECT_FALSE(state.clear_notification("known"));
  EXPECT_TRUE(state.get_notifications().empty());
}

TEST(ShowState, overrides_pop_once_and_unknown_pop_returns_default) {
  ShowState state;
  state.set_override("blackout", true);
  state.set_override("engine_play", true);

  EXPECT_EQ(state.pop_override("missing", "fallback"), "fallback");
  // Popping a missing key must neither store the fallback nor remove another entry.
  EXPECT_EQ(state.get_overrides().size(), 2U);

  EXPECT_EQ(state.pop_override("blackout"), true);
  // The pop above removed the entry; with no default given, the result is null.
  EXPECT_TRUE(state.pop_override("blackout").is_null());
  EXPECT_EQ(state.get_overrides().count("engine_play"), 1U);
  state.clear_overrides();
  EXPECT_TRUE(state.get_overrides().empty());
}

TEST(ShowState, held_director_parameters_win_for_every_reader_until_released) {
  ShowState state;
  EXPECT_EQ(state.director_numeric_params().movement_multiplier, 1.0);  // defaults before any decision
  Json decision = default_director_params();
  decision["strobe_multiplier"] = 1.5;
  decision["iris_response"] = 0.2;
  state.update_director("FIRE", "go", decision);
  // An override acts on the director parameter whose name follows the "director_" prefix, and it
  // hides the decision's 1.5.
  state.set_override("director_strobe_multiplier", 0.4);
  state.set_override("director_movement_multiplier", 9.0);  // clamped
  state.set_override("director_iris_response", "lots");     // not a number: ignored
  EXPECT_EQ(state.director_numeric_params().strobe_multiplier, 0.4);
  EXPECT_EQ(state.director_numeric_params().movement_multiplier, 2.5);
  EXPECT_EQ(state.get_director_params()["strobe_multiplier"], 0.4);
  // Reports the values in effect, so 9.0 appears as the limit 2.5 and the non-numeric entry is
  // left out.
  EXPECT_EQ(state.director_overrides(), (Json{{"strobe_multiplier", 0.4}, {"movement_multiplier", 2.5}}));
  decision["strobe_multiplier"] = 1.8;
  state.update_director("FIRE", "again", decision);  // a new decision does not release them
  EXPECT_EQ(state.director_numeric_params().strobe_multiplier, 0.4);
  // Setting null releases this one hold. The value becomes 1.8 rather than 1.5, which shows that
  // the second decision was stored while the hold was hiding it.
  state.set_override("director_strobe_multiplier", nullptr);
  EXPECT_EQ(state.director_numeric_params().strobe_multiplier, 1.8);
  state.clear_director_overrides();
  // The decision never changed this parameter, so releasing the hold uncovers the default 1.0.
  EXPECT_EQ(state.director_numeric_params().movement_multiplier, 1.0);
  EXPECT_EQ(state.get_state_snapshot()["director"]["overrides"], Json::object());
  // Clearing also removes the ignored "lots" entry, not just the holds that had an effect.
  EXPECT_TRUE(state.get_overrides().empty());
}

TEST(ShowState, hardware_status_side_given_as_none_is_kept) {
  ShowState state;
  EXPECT_EQ(state.dmx_status(), (Json{{"configured", false}, {"nodes", Json::array()}}));
  // Each call gives one side and passes nullopt for the other. If nullopt reset a side, the second
  // call would turn the DMX status back to unconfigured.
  state.update_hardware_status(Json{{"configured", true}, {"nodes", Json::array({"10.0.0.5"})}}, std::nullopt);
  state.update_hardware_status(std::nullopt, Json{{"configured", true}, {"devices", Json::array()}});
  EXPECT_EQ(state.dmx_status()["configured"], true);
  EXPECT_EQ(state.govee_status()["configured"], true);
}

TEST(ShowState, director_emotion_is_the_text_of_a_present_nonempty_entry) {
  struct Case {
    Json params;
    std::string emotion;
  };
  // A missing key, an empty string and null all give empty text, while the number 3 is turned into
  // "3".
  const std::vector<Case> cases = {
      {Json{{"mood", "x"}}, ""},
      {Json{{"emotion", ""}}, ""},
      {Json{{"emotion", nullptr}}, ""},
      {Json{{"emotion", "euphoric"}}, "euphoric"},
      {Json{{"emotion", 3}}, "3"},
  };
  for (const auto& c : cases) {
    // A fresh state for each case keeps an earlier emotion or timestamp from satisfying a later
    // check.
    ShowState state;
    state.update_director("Peak", "Hands up", c.params);
    EXPECT_EQ(state.director_emotion(), c.emotion) << c.params.dump();
    // The parameters come back exactly as given, with no defaults filled in for absent keys.
    EXPECT_EQ(state.get_director_params(), c.params);
    EXPECT_GT(state.director_last_decision_ts(), 0.0);
  }
}

TEST(ShowState, snapshot_has_every_key_in_order_with_initial_values) {
  ShowState state;
  Json snap = state.get_state_snapshot();
  // This list fixes both the set of top-level keys and their order, so adding a field to the
  // snapshot means adding it here in the same position.
  EXPECT_EQ(keys_of(snap),
            (std::vector<std::string>{"tick", "smoothed", "beat_energy", "beat_hue", "agc_baseline", "lull_factor",
                                      "superbeat_active", "convergence_factor", "buildup_factor", "par_hue",
                                      "combined_energy", "director", "dmx_snapshot", "govee_colors", "dmx_status",
                                      "govee_status", "show_running", "engine_playing", "blackout_held", "audio_device", "uptime",
                                      "midi", "sync", "recent_log", "notifications"}));
  EXPECT_EQ(keys_of(snap["director"]),
            (std::vector<std::string>{"mood", "note", "emotion", "params", "backend", "enabled", "pending",
                                      "last_decision_ts", "paused_reason", "last_user_interaction",
                                      "marathon_until", "active_personality", "overrides", "last_error"}));
  EXPECT_EQ(snap["smoothed"], Json::array({0.0, 0.0, 0.0}));
  EXPECT_EQ(snap["govee_colors"], Json::parse("[[0,0,0],[0,0,0],[0,0,0]]"));
  EXPECT_EQ(snap["director"]["active_personality"], "default");
  EXPECT_EQ(snap["engine_playing"], true);
  EXPECT_EQ(snap["blackout_held"], false);
  EXPECT_EQ(snap["uptime"], 0.0);  // start_time not set yet
  EXPECT_EQ(snap["midi"], (Json{{"connected", false}, {"last_action", ""}}));
  EXPECT_EQ(snap["dmx_snapshot"], Json::object());
}

TEST(ShowState, snapshot_reflects_unlocked_fields) {
  ShowState state;
  // A start 1000 seconds after the epoch makes uptime the current time less 1000, hence the bound
  // of 1.0e9 below.
  state.start_time.store(1000.0);
  state.frame.smoothed.store({0.5, 0.25, 0.125});
  state.frame.superbeat_active.store(true);
  state.audio_device_name.store("BF_Null");
  // One colour replaces the initial three, and the snapshot must show one entry rather than pad
  // the list.
  state.govee_colors.store({{255, 0, 0}});
  state.midi_connected.store(true);
  state.set_engine_playing(false);

  Json snap = state.get_state_snapshot();
  EXPECT_EQ(snap["smoothed"], Json::array({0.5, 0.25, 0.125}));
  EXPECT_EQ(snap["superbeat_active"], true);
  EXPECT_EQ(snap["audio_device"], "BF_Null");
  EXPECT_EQ(snap["govee_colors"], Json::parse("[[255,0,0]]"));
  EXPECT_EQ(snap["midi"]["connected"], true);
  EXPECT_EQ(snap["engine_playing"], false);
  EXPECT_GT(snap["uptime"].get<double>(), 1.0e9);

  // A manual flash shows as a superbeat; a held blackout shows as held.
  state.frame.superbeat_active.store(false);
  // With superbeat_active just set to false, a true value in the snapshot can only come from the
  // manual flash.
  state.frame.manual_flash.store(true);
  state.hold_blackout();
  snap = state.get_state_snapshot();
  EXPECT_EQ(snap["superbeat_active"], true);
  EXPECT_EQ(snap["blackout_held"], true);
}

// Writers on the audio and engine threads while the push thread builds snapshots: the
// triples are always whole (all three entries from one write).
TEST(ShowState, concurrent_frame_writes_never_tear_a_triple) {
  ShowState state;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      const double v = i % 1000;
      // All three entries are equal in every write, so a reader that mixed two writes would see
      // unequal numbers.
      state.frame.smoothed.store({v, v, v});
      state.frame.tick.store(i);
      // Logging now and then also changes the event log while snapshots are reading it.
      if (i % 50 == 0) state.log_event("beat");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Json s = state.get_state_snapshot()["smoothed"];
    ASSERT_EQ(s[0], s[1]);
    ASSERT_EQ(s[1], s[2]);
  }
  // The writer loops until it sees this flag, so it must be set before join or the join would
  // never return.
  stop.store(true);
  writer.join();
}

}  // namespace
}  // namespace beatforge
