/*
 * Decides for each event whether it is sent, queued or dropped, by the user's answer. The track
 * methods build a JSON payload and hand it to capture, which asks client_check for the client:
 * with one, the queue and then the event go to it; without one, the event waits if the question is
 * unanswered and is dropped otherwise. client_mutex_ guards the choice and the client,
 * queue_mutex_ the queue; where both are held, client_mutex_ is taken first.
 * make_process_telemetry supplies the settings and the client factory.
 */
#include "telemetry/usage_telemetry.h"

#include <fmt/format.h>

#include <random>
#include <vector>

#include "config/user_prefs.h"
#include "core/constants.h"
#include "platform/platform.h"

namespace beatforge {
namespace {

constexpr const char* ANON_ID_PREF = "telemetry_anon_id";
constexpr std::size_t ANON_ID_LENGTH = 32;

// Yields the 32 digits without dashes. The masks fix digit 13 to 4 and the top two bits of `lo` to
// binary 10, so digit 17 is 8, 9, a or b; a `hi` ending in f123 ends in 4123.
std::string random_uuid4_hex() {
  std::random_device device;
  std::mt19937_64 engine((static_cast<std::uint64_t>(device()) << 32) ^ device());
  std::uint64_t hi = engine();
  std::uint64_t lo = engine();
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                       // version 4
  lo = (lo & ~(0xC000ULL << 48)) | (0x8000ULL << 48);         // RFC 4122 variant
  return fmt::format("{:016x}{:016x}", hi, lo);
}

std::string telemetry_platform_name(Platform platform) {
  switch (platform) {
    case Platform::Darwin: return "macos";
    case Platform::Win32: return "windows";
    case Platform::Linux: return "linux";
  }
  return "linux";
}

}  // namespace

std::string load_or_create_anon_id(const std::filesystem::path& prefs_dir) {
  const Json stored = get_pref(ANON_ID_PREF, nullptr, prefs_dir);
  if (stored.is_string() && stored.get<std::string>().size() == ANON_ID_LENGTH) return stored.get<std::string>();
  std::string id = random_uuid4_hex();
  try {
    set_pref(ANON_ID_PREF, id, prefs_dir);
  } catch (...) {
    // An unwritable folder only costs a new id next start.
  }
  return id;
}

// The initialisers read options_, so it must stay declared before anon_id_ and choice_. The stored
// answer is read just here; later answers come through choice_changed.
Telemetry::Telemetry(TelemetryOptions options)
    : options_(std::move(options)),
      anon_id_(load_or_create_anon_id(options_.prefs_dir)),
      choice_(!has_made_choice(options_.prefs_dir) ? Choice::not_asked
              : is_opted_in(options_.prefs_dir)    ? Choice::opted_in
                                                   : Choice::declined) {}

Telemetry::~Telemetry() = default;

std::size_t Telemetry::queued() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

// Only records the answer; the next client_check creates or retires the client, so the caller does
// not wait for that.
void Telemetry::choice_changed(bool opted_in) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  choice_ = opted_in ? Choice::opted_in : Choice::declined;
}

Json Telemetry::standard_properties() const { return Json{{"platform", options_.platform}, {"version", options_.version}}; }

std::shared_ptr<AnalyticsClient> Telemetry::client_check() {
  std::shared_ptr<AnalyticsClient> retired;
  std::shared_ptr<AnalyticsClient> current;
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    // A factory that throws or returns null leaves client_ empty, so creation is tried again at
    // the next event.
    if (choice_ == Choice::opted_in && !client_ && options_.make_client) {
      try {
        client_ = options_.make_client();
      } catch (...) {
        client_.reset();
      }
    } else if (choice_ != Choice::opted_in && client_) {
      retired = std::move(client_);
      // queue_mutex_ is nested inside client_mutex_ here; taking them the other way round
      // elsewhere could deadlock.
      std::lock_guard<std::mutex> queue_lock(queue_mutex_);
      queue_.clear();
    }
    // The copy keeps the client alive for the caller even if another thread retires it meanwhile.
    current = client_;
  }
  // Nobody else can reach the retired client any more; its stop may take a moment.
  if (retired) {
    try {
      retired->shutdown(0.0);
    } catch (...) {
    }
  }
  return current;
}

void Telemetry::capture(const std::string& event, Json properties) {
  const auto client = client_check();
  if (!client) {
    bool asked = false;
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      asked = choice_ != Choice::not_asked;
    }
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Answered yet no client: the user declined, or opted in and none could be made. Either way
    // the queue is emptied and this event dropped.
    if (asked) {
      queue_.clear();
      return;
    }
    if (queue_.size() >= TELEMETRY_MAX_QUEUE) queue_.pop_front();
    queue_.emplace_back(event, std::move(properties));
    return;
  }
  std::deque<std::pair<std::string, Json>> waiting;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Swapping under the lock gives the waiting events to one thread, so two captures cannot send
    // them twice, and the client is called without the lock.
    waiting.swap(queue_);
  }
  for (auto& [name, props] : waiting) client->capture(anon_id_, name, std::move(props));
  client->capture(anon_id_, event, std::move(properties));
}

void Telemetry::track(const std::string& event, const Json& properties) {
  try {
    Json payload = standard_properties();
    if (properties.is_object()) {
      // The event's own values are written last and win: a "version" in `properties` replaces the
      // standard one.
      for (const auto& [key, value] : properties.items()) payload[key] = value;
    }
    capture(event, std::move(payload));
  } catch (...) {
  }
}

void Telemetry::track_error(const std::string& kind, const std::string& stage, const Json& extra) {
  Json properties{{"kind", kind}, {"stage", stage}};
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) properties[key] = value;
  }
  track("error.caught", properties);
}

void Telemetry::track_frontend_exception(const FrontendException& exception) {
  try {
    Json entry{{"type", exception.name.empty() ? "Error" : exception.name},
               {"value", exception.message.empty() ? "(no message)" : exception.message},
               {"platform", "javascript"},
               {"mechanism", {{"type", "onerror"}, {"handled", false}}}};
    if (exception.frames.is_array() && !exception.frames.empty()) {
      Json frames = exception.frames;
      for (auto& frame : frames) {
        if (frame.is_object() && !frame.contains("platform")) frame["platform"] = "javascript";
      }
      entry["stacktrace"] = Json{{"type", "raw"}, {"frames", std::move(frames)}};
    }
    // An absent value becomes null, so the four keys below are present in every report.
    auto optional_json = [](const auto& value) { return value ? Json(*value) : Json(); };
    Json properties = standard_properties();
    // Type and message must be copied out before the entry is moved into the list.
    properties["$exception_type"] = entry["type"];
    properties["$exception_message"] = entry["value"];
    properties["$exception_list"] = Json::array({std::move(entry)});
    properties["$exception_source"] = "frontend";
    properties["active_tab"] = optional_json(exception.active_tab);
    properties["source_url"] = optional_json(exception.source);
    properties["source_line"] = optional_json(exception.line);
    properties["source_column"] = optional_json(exception.column);
    capture("$exception", std::move(properties));
  } catch (...) {
  }
}

void Telemetry::track_exception(const std::string& type, const Json& extra) {
  try {
    Json properties = standard_properties();
    // Only the type travels: an exception's message may hold paths or the user's text.
    Json entry{{"type", type},
               {"value", type},
               {"mechanism", {{"type", "generic"}, {"handled", true}}}};
    properties["$exception_type"] = type;
    properties["$exception_list"] = Json::array({std::move(entry)});
    properties["$exception_source"] = "backend";
    if (extra.is_object()) {
      // Written after the fixed keys, so a clash in `extra` replaces them.
      for (const auto& [key, value] : extra.items()) properties[key] = value;
    }
    capture("$exception", std::move(properties));
  } catch (...) {
  }
}

void Telemetry::shutdown() {
  try {
    bool opted_in = false;
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      opted_in = choice_ == Choice::opted_in;
    }
    // Makes the client if no event has come since the user said yes, so that events queued before
    // the answer still go out.
    std::shared_ptr<AnalyticsClient> client = opted_in ? client_check() : nullptr;
    if (client) {
      std::deque<std::pair<std::string, Json>> waiting;
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        waiting.swap(queue_);
      }
      for (auto& [name, props] : waiting) client->capture(anon_id_, name, std::move(props));
    }
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      // Client and choice change under one lock, so no other thread can create a client in
      // between; the slow stop follows once it is released.
      client = std::move(client_);
      // Events after shutdown find no client and no opt-in: nothing more goes out.
      choice_ = Choice::declined;
    }
    if (client) client->shutdown(options_.shutdown_deadline_seconds);
  } catch (...) {
  }
}

std::shared_ptr<Telemetry> make_process_telemetry() {
  TelemetryOptions options;
  options.platform = telemetry_platform_name(current_platform());
  options.version = std::string(app_version());
  options.prefs_dir = user_dir();
  // Read once: the client check runs at every event while opted in.
  const std::string host = analytics_host();
  // Without a usable address make_client stays empty: events still queue until the question is
  // answered, then are dropped.
  if (!host.empty() && fetch_url_allowed(host)) {
    // Captured by copy, because `options` is moved away below and the factory runs later.
    options.make_client = [host, platform = options.platform, version = options.version] {
      AnalyticsClientOptions client;
      client.host = host;
      client.token = analytics_token();
      client.stamped = Json{{"platform", platform},
                            {"version", version},
                            {"early_access", early_access_mode()},
                            {"$geoip_disable", true},
                            {"$lib", "beatforge"}};
      return start_batching_client(std::move(client));
    };
  }
  return std::make_shared<Telemetry>(std::move(options));
}

}  // namespace beatforge
