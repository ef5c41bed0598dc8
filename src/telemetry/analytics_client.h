#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/json.h"
#include "platform/http_fetch.h"

namespace beatforge {

// The analytics service's client: takes events and delivers them in the background.
class AnalyticsClient {
 public:
  virtual ~AnalyticsClient() = default;
  // Appends the event to the client's own buffer and returns at once.
  virtual void capture(const std::string& distinct_id, const std::string& event, Json properties) = 0;
  // Delivers what is buffered within about `deadline_seconds`, then gives up and stops;
  // 0 drops what is buffered and returns at once.
  virtual void shutdown(double deadline_seconds) = 0;
};

struct AnalyticsClientOptions {
  std::string host;   // the service's address, e.g. https://eu.example.com
  std::string token;  // the project's ingestion token
  // Stamped on every event before the event's own properties (which win on a clash).
  Json stamped = Json::object();
  std::size_t batch_size = 50;
  double flush_interval_seconds = 10.0;
  std::size_t max_buffered = 1000;  // oldest dropped beyond this while the service is away
  // Sends one batch; true when the service took it. Empty: POST {host}/batch/ over http_fetch.
  std::function<bool(const std::string& body, FetchCancel& cancel)> post;
};

// Buffers events and posts them from its own worker thread as one JSON body per batch,
// {"api_key": token, "batch": [{"event", "distinct_id", "properties", "timestamp"}, …]},
// when `batch_size` events wait or `flush_interval_seconds` after the first of them.
// A failed batch is dropped: usage counts are not worth holding the show's memory for.
std::shared_ptr<AnalyticsClient> start_batching_client(AnalyticsClientOptions options);

}  // namespace beatforge
