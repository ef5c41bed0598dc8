/*
 * Decides whether a newer release exists for one operating system, working from a JSON manifest
 * fetched over HTTP. check() asks refresh() for a copy of the cache, and refresh() goes to the
 * network first when there is no manifest, when it is too old or when the caller forces it. From
 * that copy check() takes the version text, lets platform_block() pick the download fields and
 * compares the versions piece by piece. Download fields of the wrong type become null instead of
 * raising an error. After construction only the cache changes, and mutex_ guards each access to
 * it.
 */
#include "web/update_check.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "core/text.h"
#include "platform/clock.h"

namespace beatforge::web {
namespace {

// Each piece as its digits without leading zeros, so numbers of any length compare as text.
std::vector<std::string> version_pieces(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  text = trim_space(text);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The bound is inclusive so that an empty text or a trailing dot gets one more round, which
  // finds no digits and stops. After the last piece dot equals the size, so start passes it and
  // the loop ends.
  while (start <= text.size()) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    std::string digits;
    for (char c : text.substr(start, dot - start)) {
      if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    // The first piece without a digit ends the version: "1.x.3" reads as 1 alone.
    if (digits.empty()) break;
    const std::size_t first = digits.find_first_not_of('0');
    // "007" becomes "7"; a piece of zeros only has no other digit to start from and becomes "0".
    pieces.push_back(first == std::string::npos ? "0" : digits.substr(first));
    start = dot + 1;
  }
  // Text without a number counts as version 0, so the list is never empty.
  if (pieces.empty()) pieces.push_back("0");
  return pieces;
}

// Relies on the leading zeros being gone: then the longer text is the larger number ("10" beats
// "9" by length), and at equal length text order is number order.
int compare_piece(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Json http_link(const Json& block, const char* key) {
  const Json value = block.is_object() ? block.value(key, Json()) : Json();
  if (!value.is_string()) return nullptr;
  const std::string lower = to_lower_ascii(value.get<std::string>());
  return lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0 ? value : Json();
}

Json whole(const Json& block, const char* key) {
  const Json value = block.is_object() ? block.value(key, Json()) : Json();
  return value.is_number_integer() ? value : Json();
}

Json field(const Json& manifest, const char* key) { return manifest.value(key, Json()); }

const char* platform_key(Platform platform) {
  switch (platform) {
    case Platform::Darwin: return "mac";
    case Platform::Win32: return "windows";
    case Platform::Linux: return "other";
  }
  return "other";
}

// The two failures with their own wording are tested before answered(); the last line is left for
// a server that did reply, where the status means something.
std::string failure_text(const FetchResult& result) {
  if (result.failure == FetchFailure::refused_url) return "Update address refused (only https is used)";
  if (result.failure == FetchFailure::too_large) return "Update information too large";
  if (!result.answered()) return fmt::format("Could not reach update server ({})", fetch_failure_name(result.failure));
  return fmt::format("Update server answered HTTP {}", result.status);
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  const auto pa = version_pieces(a);
  const auto pb = version_pieces(b);
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    if (const int c = compare_piece(pa[i], pb[i]); c != 0) return c;
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

Json platform_block(const Json& manifest, Platform platform) {
  // A manifest or "platforms" entry that is not an object gives null here, and block_of() passes
  // that on, so the answer keeps its keys with null values.
  const Json platforms = manifest.is_object() ? manifest.value("platforms", Json()) : Json();
  auto block_of = [&](const char* name) { return platforms.is_object() ? platforms.value(name, Json()) : Json(); };
  switch (platform) {
    case Platform::Darwin: {
      const Json mac = block_of("mac");
      return Json{{"platform", "mac"},
                  {"download_url", http_link(mac, "url")},
                  {"size_bytes", whole(mac, "size_bytes")},
                  {"install_kind", "dmg"},
                  {"alt_url", nullptr}};
    }
    case Platform::Win32: {
      const Json win = block_of("windows");
      return Json{{"platform", "windows"},
                  {"download_url", http_link(win, "url")},
                  {"size_bytes", whole(win, "size_bytes")},
                  {"install_kind", "installer"},
                  {"alt_url", http_link(win, "portable_url")},
                  {"alt_size_bytes", whole(win, "portable_size_bytes")},
                  {"alt_install_kind", "portable"}};
    }
    case Platform::Linux:
      break;
  }
  return Json{{"platform", "other"}, {"download_url", nullptr}, {"size_bytes", nullptr}, {"install_kind", nullptr},
              {"alt_url", nullptr}};
}

UpdateChecker::UpdateChecker(UpdateCheckerOptions options) : options_(std::move(options)) {
  if (!options_.fetch) {
    options_.fetch = [](const std::string& url) {
      FetchRequest request;
      request.url = url;
      request.connect_timeout_seconds = UPDATE_FETCH_TIMEOUT_SECONDS;
      request.total_timeout_seconds = UPDATE_FETCH_TIMEOUT_SECONDS;
      request.max_reply_bytes = UPDATE_MANIFEST_MAX_BYTES;
      request.headers = {{"accept", "application/json"}};
      return http_fetch(request);
    };
  }
  if (!options_.now) options_.now = [] { return wall_now(); };
}

UpdateChecker::Cache UpdateChecker::refresh(bool force) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A cache without a manifest is never returned here, so after a failed first fetch the next
    // check goes to the network again.
    if (!force && cache_.manifest && options_.now() - cache_.fetched_at < UPDATE_CACHE_SECONDS) return cache_;
  }
  // Fetched outside the lock: two checks at once may both fetch; the last to finish wins.
  const FetchResult result = options_.fetch(options_.manifest_url);
  std::optional<Json> manifest;
  std::string error;
  if (result.success()) {
    // With false as the last argument broken JSON raises no exception; it gives a value that is
    // not an object and ends in the error below.
    Json parsed = Json::parse(result.body, nullptr, false);
    if (parsed.is_object()) manifest = std::move(parsed);
    else error = "Update information unreadable";
  } else {
    error = failure_text(result);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (manifest) {
    cache_.manifest = std::move(manifest);
    // The hour counts from the end of the fetch, not from its start.
    cache_.fetched_at = options_.now();
    cache_.error.reset();
  } else {
    cache_.error = error;
  }
  return cache_;
}

Json UpdateChecker::check(bool force, Platform platform, const std::string& current_version) {
  const Cache cache = refresh(force);
  const char* platform_name = platform_key(platform);
  // The error is reported only when there is no manifest at all; an older manifest still gives a
  // normal answer, and checked_at shows its age.
  if (!cache.manifest) {
    return Json{{"current", current_version},
                {"latest", nullptr},
                {"update_available", false},
                {"error", cache.error.value_or("Could not reach update server")},
                {"platform", platform_name}};
  }
  const Json& manifest = *cache.manifest;
  std::string latest;
  // A missing or non-text version leaves latest empty, which compares as 0 and so never counts as
  // an update.
  if (const Json v = field(manifest, "version"); v.is_string()) latest = v.get<std::string>();
  while (!latest.empty() && latest.front() == 'v') latest.erase(0, 1);
  latest = truncate_code_points(valid_utf8(latest), 64);
  const Json block = platform_block(manifest, platform);
  // An update needs a usable link as well as a higher version, so a platform without a download is
  // never offered one.
  const bool available = !block["download_url"].is_null() && compare_versions(latest, current_version) > 0;
  Json out{{"current", current_version},
           {"latest", latest},
           {"released", field(manifest, "released")},
           {"released_ts", field(manifest, "released_ts")},
           {"update_available", available},
           {"checked_at", cache.fetched_at}};
  for (const auto& [key, value] : block.items()) out[key] = value;
  return out;
}

}  // namespace beatforge::web
