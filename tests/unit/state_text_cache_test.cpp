#include "web/state_text_cache.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/state.h"

namespace beatforge::web {
namespace {

TEST(StateTextCache, text_is_reused_only_while_young_and_no_write_was_answered) {
  ShowState state;
  double now = 100.0;
  StateTextCache cache([&] { return now; }, 0.004);
  auto playing = [](const std::shared_ptr<const std::string>& text) {
    return Json::parse(*text)["engine_playing"].get<bool>();
  };

  state.set_engine_playing(true);
  const auto first = cache.get(state, 0);
  EXPECT_TRUE(playing(first));
  EXPECT_EQ(*first, dump_json(state.get_state_snapshot()));

  state.set_engine_playing(false);  // a change the engine made: seen within the age limit
  now += 0.003;
  EXPECT_EQ(cache.get(state, 0), first);
  now += 0.002;
  const auto aged = cache.get(state, 0);
  EXPECT_FALSE(playing(aged));

  state.set_engine_playing(true);  // a change a request made: seen at once
  const auto after_write = cache.get(state, 1);
  EXPECT_TRUE(playing(after_write));
  EXPECT_EQ(cache.get(state, 1), after_write);

  now -= 1.0;  // a clock that steps back never keeps an old text alive
  EXPECT_NE(cache.get(state, 1), after_write);
}

}  // namespace
}  // namespace beatforge::web
