/*
 * Supplies build-time texts and deployment settings. The settings prefer the environment to the
 * compiled-in value and look it up on each call, so a changed variable shows at the next call,
 * whereas early access is decided once and kept.
 */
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

namespace {

std::string setting(const char* env_name, const char* built_in) {
  const char* env = std::getenv(env_name);
  // A variable that is set but empty still wins, so an empty BEATFORGE_ANALYTICS_HOST blanks a
  // host compiled into the build.
  return env != nullptr ? std::string(env) : std::string(built_in);
}

#ifndef BEATFORGE_DOWNLOAD_BASE_URL
#define BEATFORGE_DOWNLOAD_BASE_URL "https://downloads.beatforge.invalid"
#endif
#ifndef BEATFORGE_CATALOG_URL
#define BEATFORGE_CATALOG_URL "https://downloads.beatforge.invalid/catalog"
#endif
#ifndef BEATFORGE_ANALYTICS_HOST
#define BEATFORGE_ANALYTICS_HOST ""
#endif
#ifndef BEATFORGE_ANALYTICS_TOKEN
#define BEATFORGE_ANALYTICS_TOKEN ""
#endif

}  // namespace

std::string download_base_url() {
  // The quoted name is the environment variable and the bare one the macro with the build's value.
  // The loop drops every trailing slash, so "base//" becomes "base".
  std::string base = setting("BEATFORGE_DOWNLOAD_BASE_URL", BEATFORGE_DOWNLOAD_BASE_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string catalog_base_url() {
  std::string base = setting("BEATFORGE_CATALOG_URL", BEATFORGE_CATALOG_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string analytics_host() {
  std::string host = setting("BEATFORGE_ANALYTICS_HOST", BEATFORGE_ANALYTICS_HOST);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

std::string analytics_token() { return setting("BEATFORGE_ANALYTICS_TOKEN", BEATFORGE_ANALYTICS_TOKEN); }

bool parse_early_access(const char* value) {
  // getenv gives null for an unset variable, which is read here as "false" and leaves early access
  // off.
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
