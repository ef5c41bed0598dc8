/*
 * Checks the periodic status line of HeadlessLog, which reads the shared ShowState and hands text
 * to a callback. The clock is injected, so the tests set the time between calls to maybe_render.
 */
#include "shell/headless_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/state.h"

namespace beatforge {
namespace {

// Hours appear from 3600 s on, and minutes are padded only then: 3725 gives 1:02:05, but 61 gives
// 1:01.
TEST(HeadlessLog, uptime_format) {
  const std::vector<std::pair<long, std::string>> cases = {
      {0, "0:00"}, {59, "0:59"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {3725, "1:02:05"}, {36000, "10:00:00"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_uptime(seconds), text) << seconds;
}

TEST(HeadlessLog, prints_first_call_then_once_per_interval) {
  auto state = std::make_shared<ShowState>();
  state->frame.smoothed.store({0.5, 0.256, 1.0});
  std::vector<std::string> lines;
  double now = 100.0;
  HeadlessLog log(state, 10.0, [&](const std::string& l) { lines.push_back(l); }, [&] { return now; });

  log.maybe_render();
  now += 9.99;
  log.maybe_render();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\] uptime=0:00 mood=)" "\u2014" R"( bass=0\.50 mids=0\.26 highs=1\.00)")))
      << lines[0];

  now += 0.01;
  state->update_director("Peak time", "", Json::object());
  log.maybe_render();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[1].find("uptime=0:10 mood=Peak time bass="), std::string::npos) << lines[1];
}

TEST(HeadlessLog, director_mood_cannot_move_the_terminal_cursor) {
  auto state = std::make_shared<ShowState>();
  // The escape character and newline are dropped; the printable "[2J" remains.
  state->update_director("Dark\x1b[2Jroom\n", "", Json::object());
  std::vector<std::string> lines;
  HeadlessLog log(state, 10.0, [&](const std::string& l) { lines.push_back(l); }, [] { return 0.0; });
  log.maybe_render();
  EXPECT_NE(lines.at(0).find("mood=Dark[2Jroom bass"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace beatforge
