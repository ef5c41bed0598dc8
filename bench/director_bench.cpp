// What one director cycle costs before the network: the snapshot from the music summary and
// the system prompt with a personality, and checking a typical reply.
#include <benchmark/benchmark.h>

#include "core/director_params.h"
#include "director/decision.h"
#include "director/personalities.h"
#include "director/prompt.h"

namespace beatforge {
namespace {

// Two independent benchmarks sit either side of the model call: one turns SUMMARY and a
// personality's prompt text into the request parts, the other parses a reply held in memory and
// validates it against the previous parameters. Inputs that stay the same between cycles are
// prepared ahead of the timed loops, so only per-cycle work is measured.
const Json SUMMARY{{"show_time_seconds", 1234.5}, {"avg_bass", 0.61234}, {"avg_mids", 0.4567}, {"avg_highs", 0.3},
                   {"recent_beats", Json::array({8, 9, 11})}, {"recent_superbeats", 2}, {"lull_pct", 12.34},
                   {"buildup_factor", 0.456}};

void BM_snapshot_and_prompt(benchmark::State& state) {
  PersonalityManager personalities;
  const std::string addendum = personalities.activate("hype")->prompt;
  const Json params = default_director_params();
  // Pre-incremented in the loop, so the first snapshot gets 1 and no two iterations of a run pass
  // the same number.
  long long call = 0;
  for (auto _ : state) {
    Json snapshot = build_snapshot(SUMMARY, ++call, params);
    std::string prompt = build_system_prompt(15, addendum);
    benchmark::DoNotOptimize(snapshot);
    benchmark::DoNotOptimize(prompt);
  }
}
BENCHMARK(BM_snapshot_and_prompt)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_reply_to_checked_decision(benchmark::State& state) {
  const Json decision{{"hue_offset_bass", 0.1},     {"hue_offset_mids", 0.08},      {"hue_offset_highs", 0.0},
                      {"strobe_multiplier", 1.0},   {"movement_multiplier", 1.2},   {"par_wash_speed", 0.001},
                      {"superbeat_threshold", 0.65}, {"release_speed", 0.06},        {"zoom_pulse_amount", 0.3},
                      {"iris_response", 0.5},       {"frost_amount", 0.0},          {"cct_warm_cool_bias", 0.1},
                      {"mood", "CRUISING"},         {"note", "A subtle teal drift."}, {"mood_color", "#2ecfbf"},
                      {"emotion", "groove"}};
  // The decision is serialised first and placed as a string in a text block, then the envelope
  // around it is serialised, so the decision's quotes are escaped inside the reply.
  const std::string reply = Json{{"content", Json::array({Json{{"type", "text"}, {"text", decision.dump()}}})}}.dump();
  const Json previous = default_director_params();
  for (auto _ : state) benchmark::DoNotOptimize(validate_params(decision_from_messages_reply(reply), previous));
}
BENCHMARK(BM_reply_to_checked_decision)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace beatforge
