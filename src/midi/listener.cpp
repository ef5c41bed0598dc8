/*
 * Receives MIDI input and turns it into show actions or learned bindings. The port callback only
 * copies bytes into a bounded inbox; the dispatcher thread takes them out, records them, and
 * either binds them to an armed action or looks up the mapping and fires. Three locks divide the
 * work: the lifecycle mutex puts start() and stop() in sequence, the inbox has its own, and mutex_
 * guards the mapping, learn state, recent messages and port name. Mapping changes are made under
 * mutex_ and written to disk after it is released.
 */
#include "midi/listener.h"

#include <chrono>

#include <fmt/format.h>

#include "core/state.h"
#include "midi/actions.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace beatforge {
namespace {

constexpr Rgb MIDI_COLOR{100, 200, 255};
constexpr double STOP_WAIT_SECONDS = 1.0;

}  // namespace

void close_port_within(std::function<void()> close, double wait_seconds) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared ownership, because the closing thread may still need this after the wait has run out.
  auto done = std::make_shared<Done>();
  start_daemon_thread("beatforge-midi-close", [close = std::move(close), done] {
    // An exception leaving the thread would end the program, and done would not be set.
    try {
      close();
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->mutex);
  done->cv.wait_for(lock, std::chrono::duration<double>(wait_seconds), [&] { return done->done; });
}

MidiListener::MidiListener(std::shared_ptr<ShowState> state, MidiListenerOptions options)
    : state_(std::move(state)), options_(std::move(options)) {
  if (!options_.out) options_.out = stdout_sink();
  writer_ = mapping_writer_for(options_.dir);
  inbox_->limit = options_.queue_limit;
  // The default map steps in when loading yields no mapping.
  mapping_ = load_mapping_keeping_damaged(options_.dir, state_.get()).value_or(default_midi_map());
}

MidiListener::~MidiListener() { stop(); }

double MidiListener::now() const { return options_.clock ? options_.clock() : mono_now(); }

std::vector<std::string> MidiListener::list_ports() {
  return options_.system ? selectable_ports(options_.system->list_inputs()) : std::vector<std::string>{};
}

bool MidiListener::start() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  if (running_.load()) return true;
  if (!options_.system || !options_.system->available()) {
    options_.out("[MIDI] MIDI input disabled: no MIDI system (no ALSA sequencer and no JACK server)");
    return false;
  }
  const std::vector<std::string> names = options_.system->list_inputs();
  const std::optional<int> index = choose_port(names, options_.input_port);
  if (!index) {
    options_.out("[MIDI] No MIDI input ports found");
    return false;
  }
  try {
    // The callback holds the inbox and not this object, so a late call from a port that is slow to
    // close still finds valid memory.
    auto inbox = inbox_;
    port_ = options_.system->open_input(*index, [inbox](const std::uint8_t* data, std::size_t size) {
      if (size < 2) return;
      Inbox::Message message;
      // Longer messages are cut to their first three bytes, which is all that dispatch() reads.
      message.size = std::min<std::size_t>(size, 3);
      std::copy(data, data + message.size, message.bytes.begin());
      {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        if (inbox->closed || inbox->messages.size() >= inbox->limit) return;  // full: dropped
        inbox->messages.push_back(message);
      }
      inbox->wake.notify_one();
    });
  } catch (const std::exception& e) {
    options_.out(fmt::format("[MIDI] Failed to open port: {}", e.what()));
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    port_name_ = names[static_cast<std::size_t>(*index)];
  }
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    // An earlier stop() leaves the inbox closed. It must be reopened before the dispatcher starts,
    // or that thread would return at once.
    inbox_->closed = false;
  }
  running_.store(true);
  dispatcher_ = std::thread([this] { dispatch_loop(); });
  state_->midi_connected.store(true);
  state_->log_event(fmt::format("MIDI connected: {}", port_name()), MIDI_COLOR);
  return true;
}

void MidiListener::dispatch_loop() {
  for (;;) {
    Inbox::Message message;
    {
      std::unique_lock<std::mutex> lock(inbox_->mutex);
      inbox_->wake.wait(lock, [&] { return inbox_->closed || !inbox_->messages.empty(); });
      // Checked before the queue, so closing discards what is still waiting.
      if (inbox_->closed) return;
      message = inbox_->messages.front();
      inbox_->messages.pop_front();
    }
    try {
      // Runs on a copy with the inbox unlocked, so the port callback can keep queueing while an
      // action runs or a mapping is saved.
      dispatch(message.bytes.data(), message.size);
    } catch (...) {
      // one bad message never ends the listener
    }
  }
}

void MidiListener::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  running_.store(false);
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    // Changed under the inbox mutex so the dispatcher cannot miss it between testing its condition
    // and going to sleep.
    inbox_->closed = true;
    inbox_->messages.clear();
  }
  inbox_->wake.notify_all();
  // The dispatcher never waits on the MIDI server: joining it is quick, and afterwards no
  // dispatch can run.
  if (dispatcher_.joinable()) dispatcher_.join();
  state_->midi_connected.store(false);
  // Taking the port out of the member makes a repeated stop() harmless here. The lambda's own
  // reference keeps the port alive if closing outlasts the wait.
  if (auto port = std::exchange(port_, nullptr)) close_port_within([port] { port->close(); }, STOP_WAIT_SECONDS);
}

void MidiListener::record(const char* type, int number, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  recent_.push_back(Recent{type, number, value, now()});
  while (recent_.size() > RECENT_MESSAGES_MAX) recent_.pop_front();
}

std::optional<std::string> MidiListener::learning_locked() {
  // No timer runs: an expired learn is dropped when someone next asks. The caller must hold
  // mutex_.
  if (learning_ && now() - armed_at_ > LEARN_TIMEOUT_SECONDS) learning_.reset();
  return learning_;
}

void MidiListener::dispatch(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < 2) return;
  // Drops the channel, so 0x90 and 0x93 are both note-on and one mapping serves every channel.
  const int status = data[0] & 0xF0;
  // By MIDI convention a note-on with velocity 0 is a release, so it neither fires an action nor
  // completes a learn.
  if (status == 0x90 && size >= 3 && data[2] > 0) {
    record("note", data[1], data[2]);
    // A message used for learning goes no further, so the press that binds a pad does not also
    // fire its action.
    if (!take_learn("note", data[1])) handle_note(data[1], data[2]);
  } else if (status == 0xB0 && size >= 3) {
    record("cc", data[1], data[2]);
    if (!take_learn("cc", data[1])) handle_cc(data[1], data[2]);
  }
}

bool MidiListener::take_learn(const char* type, int number) {
  std::string action;
  std::uint64_t ticket = 0;
  MidiMapping copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto armed = learning_locked();
    if (!armed) return false;
    action = *armed;
    // The assignment below also overwrites whatever the number held: if note 36 fired blackout and
    // is learned as full_flash, it no longer fires blackout.
    remove_action(mapping_, action);
    (std::string(type) == "note" ? mapping_.notes : mapping_.cc)[number] = action;
    learning_.reset();
    // Drawn under the lock together with the change, so tickets follow the order of the mapping
    // changes even though the writes happen outside it.
    ticket = writer_->ticket();
    copy = mapping_;
  }
  save(ticket, copy);
  state_->log_event(fmt::format("MIDI Learn: {} {} \u2192 {}", type, number, action), MIDI_COLOR);
  return true;
}

void MidiListener::handle_note(int note, int velocity) {
  std::string action;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = mapping_.notes.find(note);
    if (it == mapping_.notes.end()) return;
    // Copied out so that logging and firing the action happen without mutex_ held.
    action = it->second;
  }
  state_->midi_last_action.store(action);
  state_->log_event(fmt::format("MIDI note {} \u2192 {}", note, action), MIDI_COLOR);
  if (fire_momentary_action(*state_, action)) return;
  if (const MidiAction* a = find_action(action); a != nullptr && a->kind == "continuous") {
    state_->set_override(action, velocity / 127.0);
  }
}

void MidiListener::handle_cc(int controller, int value) {
  std::string action;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = mapping_.cc.find(controller);
    if (it == mapping_.cc.end()) return;
    action = it->second;
  }
  // A pad's action on a knob does nothing.
  if (const auto scaled = set_fader_action(*state_, action, value / 127.0)) {
    state_->midi_last_action.store(fmt::format("{}={:.2f}", action, *scaled));
  }
}

void MidiListener::save(std::uint64_t ticket, std::optional<MidiMapping> mapping) {
  writer_->write(ticket, mapping);  // a failed save leaves the change in memory
}

std::string MidiListener::port_name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_name_;
}

void MidiListener::arm_learn(const std::string& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Arming again replaces the action waiting before and restarts the timeout.
  learning_ = action;
  armed_at_ = now();
}

void MidiListener::cancel_learn() {
  std::lock_guard<std::mutex> lock(mutex_);
  learning_.reset();
}

std::optional<std::string> MidiListener::is_learning() {
  std::lock_guard<std::mutex> lock(mutex_);
  // May clear an expired learn, which is why this query is not const.
  return learning_locked();
}

Json MidiListener::recent_messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json out = Json::array();
  for (const auto& r : recent_) out.push_back(Json{{"type", r.type}, {"number", r.number}, {"value", r.value}, {"ts", r.ts}});
  return out;
}

MidiMapping MidiListener::get_mapping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mapping_;
}

Json MidiListener::mapping() const { return mapping_json(get_mapping()); }

Json MidiListener::restore_defaults() {
  std::uint64_t ticket = 0;
  MidiMapping copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mapping_ = default_midi_map();
    ticket = writer_->ticket();
    copy = mapping_;
  }
  save(ticket, std::nullopt);  // no file: the defaults
  // Built from the copy, since another thread may have changed mapping_ after the lock was
  // released.
  return mapping_json(copy);
}

Json MidiListener::clear_binding(const std::string& action) {
  std::uint64_t ticket = 0;
  MidiMapping copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    remove_action(mapping_, action);
    ticket = writer_->ticket();
    copy = mapping_;
  }
  // Saved even if the action had no binding.
  save(ticket, copy);
  return mapping_json(copy);
}

}  // namespace beatforge
