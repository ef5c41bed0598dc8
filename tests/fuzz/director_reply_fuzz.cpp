// The director's reply path under libFuzzer: a Messages API reply body (or, with a first byte
// of 0, bare reply text) → the decision → checked parameters. Whatever arrives, the result is
// finite, in range and valid UTF-8, or a DirectorError.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/director_params.h"
#include "core/text.h"
#include "director/decision.h"

using namespace beatforge;

namespace {

void check(const Json& params) {
  for (const auto& spec : DIRECTOR_NUMERIC_PARAMS) {
    const double v = params[std::string(spec.key)].get<double>();
    if (!std::isfinite(v) || v < spec.lo || v > spec.hi) std::abort();
  }
  for (const char* key : {"mood", "note", "mood_color", "emotion"}) {
    const std::string& text = params[key].get_ref<const std::string&>();
    if (valid_utf8(text) != text) std::abort();
  }
  if (truncate_code_points(params["mood"].get<std::string>(), MOOD_MAX_CHARS) != params["mood"]) std::abort();
  if (truncate_code_points(params["note"].get<std::string>(), NOTE_MAX_CHARS) != params["note"]) std::abort();
  (void)params.dump();  // must serialise for the dashboard
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool bare = data[0] == 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  static const Json previous = default_director_params();
  try {
    const Json decision = bare ? parse_json_response(input) : decision_from_messages_reply(input);
    check(validate_params(decision, previous));
  } catch (const DirectorError&) {
  }
  return 0;
}
