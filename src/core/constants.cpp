#include "core/constants.h"

#include <cstdlib>

#include "core/text.h"

namespace beatforge {

std::string_view help_email() {
#ifdef BEATFORGE_HELP_EMAIL
  return BEATFORGE_HELP_EMAIL;
#else
  return "support@beatforge.invalid";
#endif
}

bool parse_early_access(const char* value) {
  const std::string v = to_lower_ascii(value != nullptr ? value : "false");
  return v == "1" || v == "true" || v == "yes";
}

bool early_access_mode() {
  static const bool on = parse_early_access(std::getenv("BEATFORGE_EARLY_ACCESS"));
  return on;
}

std::string_view app_version() {
#ifdef BEATFORGE_VERSION
  return BEATFORGE_VERSION;
#else
  return "0.0.0-dev";
#endif
}

}  // namespace beatforge
