#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "platform/http_fetch.h"
#include "platform/platform.h"

namespace beatforge::web {

inline constexpr double UPDATE_CACHE_SECONDS = 3600.0;
inline constexpr double UPDATE_FETCH_TIMEOUT_SECONDS = 5.0;
inline constexpr std::size_t UPDATE_MANIFEST_MAX_BYTES = 64 * 1024;

// Release versions compared piece by piece ("v1.10.0" > "1.9.3", "1.2" < "1.2.0",
// "1.2.0-beta" reads as 1.2.0); pieces of any length compare without overflow.
// Answers -1, 0 or 1.
int compare_versions(std::string_view a, std::string_view b);

// The download part of the answer for one operating system; addresses that are not
// http(s) read as absent.
Json platform_block(const Json& manifest, Platform platform);

struct UpdateCheckerOptions {
  std::string manifest_url;  // {download base}/latest.json
  // Empty: http_fetch with the 5 s time-out and the 64 KiB cap.
  std::function<FetchResult(const std::string& url)> fetch;
  std::function<double()> now;  // seconds since the epoch; empty: the wall clock
};

// The release manifest, fetched at most once an hour unless forced. A failed fetch keeps
// the last manifest (however old) and its time, so the next check tries again.
class UpdateChecker {
 public:
  explicit UpdateChecker(UpdateCheckerOptions options);
  Json check(bool force, Platform platform, const std::string& current_version);

 private:
  struct Cache {
    double fetched_at = 0.0;
    std::optional<Json> manifest;
    std::optional<std::string> error;
  };
  Cache refresh(bool force);

  UpdateCheckerOptions options_;
  std::mutex mutex_;  // the three cache fields change together
  Cache cache_;
};

}  // namespace beatforge::web
