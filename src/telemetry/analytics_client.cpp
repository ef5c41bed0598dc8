/*
 * Buffers events and posts them in batches from a background thread. capture and shutdown run on
 * the callers' threads and meet run_worker in a ClientState, where one mutex guards the buffer and
 * the stop flags. The worker sleeps until a batch is full, the flush interval is over or a stop is
 * asked for, then cuts a batch and hands it to post_batch with the mutex released. Events captured
 * once stopping is set are ignored.
 */
#include "telemetry/analytics_client.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/threads.h"

namespace beatforge {
namespace {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// A captured event as `capture` leaves it: the JSON of the batch is built on the worker.
struct Pending {
  std::string distinct_id;
  std::string event;
  Json properties;
  WallClock::time_point at;
};

// Owned jointly by the client and the worker, so the thread can outlive the client. The mutex
// guards the fields from buffer to finished; options is filled in before the thread starts and
// only read after that, so post_batch needs no lock for it.
struct ClientState {
  AnalyticsClientOptions options;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished_cv;
  std::deque<Pending> buffer;
  SteadyClock::time_point first_waiting{};
  bool stopping = false;
  bool finished = false;
  FetchCancel cancel;
};

std::string iso_time(WallClock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", std::chrono::floor<std::chrono::seconds>(at), ms);
}

Json event_json(const ClientState& state, Pending& pending) {
  Json properties = state.options.stamped;
  for (auto& [key, value] : pending.properties.items()) properties[key] = std::move(value);
  return Json{{"event", std::move(pending.event)},
              {"distinct_id", std::move(pending.distinct_id)},
              {"properties", std::move(properties)},
              {"timestamp", iso_time(pending.at)}};
}

void post_batch(ClientState& state, std::vector<Pending> batch) {
  try {
    Json events = Json::array();
    for (auto& pending : batch) events.push_back(event_json(state, pending));
    const Json body{{"api_key", state.options.token}, {"batch", std::move(events)}};
    // Invalid UTF-8 in one event is replaced instead of making dump throw, which would lose the
    // whole batch. The result of post is not looked at: a refused batch is dropped like a failed
    // one.
    state.options.post(body.dump(-1, ' ', false, Json::error_handler_t::replace), state.cancel);
  } catch (...) {
    // A failed batch is dropped.
  }
}

void run_worker(const std::shared_ptr<ClientState>& state) {
  const auto interval = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(state->options.flush_interval_seconds));
  // A size of 0 would cut empty batches and never drain the buffer.
  const std::size_t batch_size = std::max<std::size_t>(1, state->options.batch_size);
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    if (state->buffer.empty()) {
      // Stopping is tested after the buffer is found empty, so a shutdown with time left still
      // gets the waiting events posted.
      if (state->stopping) break;
      state->wake.wait(lock, [&] { return state->stopping || !state->buffer.empty(); });
      continue;
    }
    // With batches of 50 and 120 events waiting, two full batches go out one after the other and
    // the last 20 wait for the interval, unless a stop cuts it short.
    if (!state->stopping && state->buffer.size() < batch_size) {
      const auto due = state->first_waiting + interval;
      state->wake.wait_until(lock, due, [&] { return state->stopping || state->buffer.size() >= batch_size; });
      if (!state->stopping && state->buffer.size() < batch_size && SteadyClock::now() < due) continue;
    }
    const std::size_t n = std::min(batch_size, state->buffer.size());
    std::vector<Pending> batch(std::make_move_iterator(state->buffer.begin()),
                               std::make_move_iterator(state->buffer.begin() + static_cast<std::ptrdiff_t>(n)));
    state->buffer.erase(state->buffer.begin(), state->buffer.begin() + static_cast<std::ptrdiff_t>(n));
    // Events left behind start a new interval here, since capture sets the time only when the
    // buffer was empty.
    state->first_waiting = SteadyClock::now();
    // Posting can take seconds; holding the mutex would block capture for as long.
    lock.unlock();
    post_batch(*state, std::move(batch));
    lock.lock();
  }
  state->finished = true;
  state->finished_cv.notify_all();
}

bool post_over_http(const std::string& url, const std::string& body, FetchCancel& cancel) {
  FetchRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"content-type", "application/json"}};
  request.body = body;
  request.connect_timeout_seconds = 5.0;
  request.total_timeout_seconds = 10.0;
  request.max_reply_bytes = 64 * 1024;
  request.cancel = &cancel;
  return http_fetch(request).success();
}

class BatchingClient final : public AnalyticsClient {
 public:
  explicit BatchingClient(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  ~BatchingClient() override {
    // Dropped without shutdown: stop the worker without waiting for it.
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    state_->buffer.clear();
    state_->cancel.cancel();
    state_->wake.notify_all();
  }

  void capture(const std::string& distinct_id, const std::string& event, Json properties) override {
    // Wall time is taken here so the event carries when it was captured, not when its batch goes
    // out.
    Pending pending{distinct_id, event, std::move(properties), WallClock::now()};
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return;
    auto& buffer = state_->buffer;
    if (buffer.size() >= state_->options.max_buffered) buffer.pop_front();
    buffer.push_back(std::move(pending));
    // The worker needs waking only to start a wait or to send a full batch: a notify per
    // event would cost a system call on the caller's thread.
    if (buffer.size() == 1) {
      state_->first_waiting = SteadyClock::now();
      state_->wake.notify_one();
    } else if (buffer.size() == state_->options.batch_size) {
      // Equality is enough: beyond a full batch the worker does not sleep, it finds the rest on
      // its next pass.
      state_->wake.notify_one();
    }
  }

  void shutdown(double deadline_seconds) override {
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(std::max(0.0, deadline_seconds)));
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    if (deadline_seconds <= 0.0) {
      // Dropped mid-show (the user opted out): the caller is a show thread, it must not wait.
      state_->buffer.clear();
      lock.unlock();
      state_->cancel.cancel();
      return;
    }
    if (state_->finished_cv.wait_until(lock, deadline, [&] { return state_->finished; })) return;
    // The service is slow or silent: abort the transfer in flight and drop the rest.
    state_->buffer.clear();
    lock.unlock();
    state_->cancel.cancel();
    lock.lock();
    // The aborted transfer gets a short grace, so a deadline of 1.8 s can become about 2.0 s; the
    // thread may still be running afterwards, on its own reference to the state.
    state_->finished_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return state_->finished; });
  }

 private:
  std::shared_ptr<ClientState> state_;
};

}  // namespace

std::shared_ptr<AnalyticsClient> start_batching_client(AnalyticsClientOptions options) {
  if (!options.post) {
    options.post = [url = options.host + "/batch/"](const std::string& body, FetchCancel& cancel) {
      return post_over_http(url, body, cancel);
    };
  }
  auto state = std::make_shared<ClientState>();
  state->options = std::move(options);
  start_daemon_thread("beatforge-analytics", [state] { run_worker(state); });
  return std::make_shared<BatchingClient>(std::move(state));
}

}  // namespace beatforge
