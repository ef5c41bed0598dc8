#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace beatforge {

// The system prompt with its two slots, "{interval}" and "{personality}". The text holds
// JSON braces, so the slots are filled by plain replacement, not a format call.
extern const std::string_view DIRECTOR_SYSTEM_PROMPT;

// The personality slot's text: a line break, "Personality directive: " and the addendum; empty
// for an empty addendum.
std::string personality_line(std::string_view addendum);

// The prompt for one call. Identical from call to call until the personality changes, so the
// service can cache it.
std::string build_system_prompt(int interval_seconds, std::string_view personality_addendum);

// The user message of one call: the latest music summary's figures (rounded, missing ones 0),
// the call number and the current parameters, keys in the order the prompt describes.
Json build_snapshot(const Json& summary, long long call_number, const Json& current_params);

}  // namespace beatforge
