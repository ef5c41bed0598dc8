#pragma once

#include <array>
#include <string>
#include <string_view>

namespace beatforge {

inline constexpr std::string_view BRAND = "Beatforge";
inline constexpr std::string_view TAGLINE =
    "AI-directed audio-reactive lighting for DJs, venues, and lighting designers";
inline constexpr std::string_view WEB_HOST = "127.0.0.1";
inline constexpr int WEB_PORT = 17873;
inline constexpr int DIRECTOR_INTERVAL = 15;
inline constexpr int IDLE_THRESHOLD_DEFAULT_SECONDS = 5400;
inline constexpr int IDLE_WARN_LEAD_SECONDS = 300;
inline constexpr int MARATHON_DURATION_SECONDS = 43200;
inline constexpr std::array<int, 5> IDLE_THRESHOLD_OPTIONS = {0, 1800, 5400, 7200, 14400};

// The support address shown by the help pages; set at build time.
std::string_view help_email();

// Deployment settings fixed at build time; an environment variable of the same name
// overrides each (BEATFORGE_DOWNLOAD_BASE_URL, …), so tests point them at local fakes.
// The download base has no trailing slash; an empty analytics host means no usage events.
std::string download_base_url();
std::string catalog_base_url();  // ends in /catalog; latest.json and latest.tar.gz live below it
std::string analytics_host();
std::string analytics_token();

// True when BEATFORGE_EARLY_ACCESS is "1", "true" or "yes" (any case); read once.
bool early_access_mode();
bool parse_early_access(const char* value);

// The build's version (the CMake project version), "0.0.0-dev" when the build has none.
std::string_view app_version();

}  // namespace beatforge
