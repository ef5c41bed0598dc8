/*
 * Covers small helpers that other code leans on: waiting on events, reading JSON values as
 * booleans, repairing and cutting text, telemetry without an instance, and director parameters
 * with their defaults. The tests share no state; apart from the event test, which sets its event
 * from a second thread, they compare return values for fixed inputs.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/coerce.h"
#include "core/state.h"
#include "runtime/subsystem_init.h"
#include "core/text.h"
#include "platform/event.h"
#include "telemetry/telemetry.h"

namespace beatforge {
namespace {

TEST(Event, wait_any_wakes_on_either_event) {
  Event gate, shutdown;
  // Neither event is set, so this runs into its 10 ms time-out and reports false.
  EXPECT_FALSE(wait_any({&gate, &shutdown}, 0.01));
  std::thread setter([&] { shutdown.set(); });
  EXPECT_TRUE(wait_any({&gate, &shutdown}));  // no time-out: returns because shutdown was set
  setter.join();
  EXPECT_FALSE(gate.is_set());
  // The event is still set after wait_any returned, so waking a waiter does not consume it.
  EXPECT_TRUE(shutdown.wait(0.0));
}

// Emptiness decides, not meaning: the string "false" and an array holding 0 both count as true.
// flag_value, tested next, reads such strings by their meaning.
TEST(Coerce, truth_values) {
  const std::vector<std::pair<Json, bool>> cases = {
      {nullptr, false}, {false, false},         {true, true},          {0, false},
      {1, true},        {-1, true},             {0.0, false},          {0.5, true},
      {"", false},      {"false", true},        {Json::array(), false}, {Json::array({0}), true},
      {Json::object(), false},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(truthy(value), expected) << value.dump();
}

TEST(Coerce, yes_no_settings_read_as_a_person_means_them) {
  const std::vector<std::pair<Json, bool>> cases = {
      {"false", false}, {"FALSE", false}, {" no ", false}, {"Off", false}, {"0", false}, {"", false},
      {"true", true},   {"Yes", true},    {"ON", true},    {"1", true},   {" true\n", true},
      {false, false},   {true, true},     {0, false},      {1, true},     {nullptr, false},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(flag_value(value), expected) << value.dump();
}

TEST(Text, utf8_repair_and_cutting) {
  EXPECT_EQ(valid_utf8("plain"), "plain");
  EXPECT_EQ(valid_utf8("\xC3\xA9t\xC3"), "\xC3\xA9t\xEF\xBF\xBD");         // cut sequence at the end
  EXPECT_EQ(valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");            // overlong
  EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // The last character takes three bytes after the "a", four in all. A limit of 3 would split it,
  // so it is dropped whole.
  EXPECT_EQ(truncate_utf8("a\xE2\x9A\xA1", 3), "a");
  EXPECT_EQ(truncate_utf8("a\xE2\x9A\xA1", 4), "a\xE2\x9A\xA1");
  // Only the control bytes go: tab, escape and DEL. The printable rest of the colour sequence,
  // "[0m", stays.
  EXPECT_EQ(strip_control("a\tb\x1b[0m\x7f"), "ab[0m");
}

TEST(Telemetry, reports_without_an_instance_do_nothing_and_exc_type_is_the_type_name) {
  EXPECT_NO_THROW(track("app.session_start"));
  EXPECT_NO_THROW(track_error("validation", "fixture"));
  // The type name comes without its namespace and without the exception's message.
  EXPECT_EQ(exc_type(std::runtime_error("secret detail")), "runtime_error");
}

}  // namespace
}  // namespace beatforge

#include "core/director_params.h"

namespace beatforge {
namespace {

TEST(DirectorParams, missing_or_non_numeric_keys_read_as_defaults) {
  auto p = read_director_params(Json{{"movement_multiplier", 2.0}, {"strobe_multiplier", "fast"},
                                     {"release_speed", nullptr}, {"hue_offset_bass", -0.25}});
  EXPECT_EQ(p.movement_multiplier, 2.0);
  EXPECT_EQ(p.strobe_multiplier, 1.0);
  EXPECT_EQ(p.release_speed, 0.05);
  EXPECT_EQ(p.hue_offset_bass, -0.25);
  // A value that is not an object at all also gives the defaults.
  EXPECT_EQ(read_director_params(Json::array()).superbeat_threshold, 0.65);
  Json d = default_director_params();
  EXPECT_EQ(d.size(), 16U);
  EXPECT_EQ(d.begin().key(), "hue_offset_bass");
  EXPECT_EQ(d["mood"], "READY");
}

}  // namespace
}  // namespace beatforge
