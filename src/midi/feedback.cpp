/*
 * Turns the show's beat energy into pad lighting messages and hands them to a sender thread
 * through a shared outbox. start() opens the port and launches the thread, update() appends one
 * batch per call, and stop() replaces what is waiting with note-offs and asks the thread to
 * finish. The outbox mutex guards the queue and flags but is released around port calls, so a
 * blocked port does not hold up the caller. Pads should be configured before updates, as an empty
 * layout sends nothing.
 */
#include "midi/feedback.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "core/state.h"
#include "platform/threads.h"

namespace beatforge {
namespace {

constexpr int SCENE_PAD_VELOCITY = 20;
constexpr int BAND_PAD_MIN_VELOCITY = 10;

std::array<std::uint8_t, 3> note_on(int note, int velocity) {
  // 0x90 is note-on for the first MIDI channel. Data bytes must stay within 0-127, hence the mask
  // and the clamp.
  return {0x90, static_cast<std::uint8_t>(note & 0x7F), static_cast<std::uint8_t>(std::clamp(velocity, 0, 127))};
}

std::array<std::uint8_t, 3> note_off(int note) { return {0x80, static_cast<std::uint8_t>(note & 0x7F), 0}; }

}  // namespace

// Shared with the sender thread, which may outlive the feedback while a stalled server holds it.
struct MidiFeedback::Outbox {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  std::deque<std::array<std::uint8_t, 3>> messages;
  std::unique_ptr<MidiOutputPort> port;
  // Set by stop(). The sender still drains the queue before it leaves.
  bool closing = false;
  // Set by the sender once the port is closed; stop() waits for it.
  bool done = false;
};

MidiFeedback::MidiFeedback(std::shared_ptr<ShowState> state, MidiFeedbackOptions options)
    : state_(std::move(state)), options_(std::move(options)) {
  if (!options_.out) options_.out = stdout_sink();
}

MidiFeedback::~MidiFeedback() { stop(); }

void MidiFeedback::configure(const std::map<int, std::string>& scene_pads, const std::vector<int>& band_pads) {
  if (!scene_pads.empty()) scene_pads_ = scene_pads;
  if (!band_pads.empty()) band_pads_ = band_pads;
}

std::vector<std::string> MidiFeedback::list_ports() {
  return options_.system ? selectable_ports(options_.system->list_outputs()) : std::vector<std::string>{};
}

bool MidiFeedback::start() {
  if (running_) return true;
  const std::vector<std::string> names = options_.system ? options_.system->list_outputs() : std::vector<std::string>{};
  // Without a MIDI system the list is empty, and the dereference of system below relies on
  // choose_port finding nothing in it.
  const std::optional<int> index = choose_port(names, options_.output_port);
  if (!index) {
    options_.out("[MIDI] No MIDI output ports found");
    return false;
  }
  std::unique_ptr<MidiOutputPort> port;
  try {
    port = options_.system->open_output(*index);
  } catch (const std::exception& e) {
    options_.out(fmt::format("[MIDI] Failed to open output port: {}", e.what()));
    return false;
  }
  port_name_ = names[static_cast<std::size_t>(*index)];
  outbox_ = std::make_shared<Outbox>();
  outbox_->port = std::move(port);
  // The thread captures the outbox and not this object, so it can go on after the feedback is
  // destroyed.
  start_daemon_thread("beatforge-midi-out", [box = outbox_] {
    std::unique_lock<std::mutex> lock(box->mutex);
    for (;;) {
      box->wake.wait(lock, [&] { return box->closing || !box->messages.empty(); });
      if (box->messages.empty()) break;  // closing, and everything sent
      const auto message = box->messages.front();
      box->messages.pop_front();
      // Holding the lock during a blocking send would stall update() on the tick thread.
      lock.unlock();
      box->port->send(message);  // may block while the server is stalled
      lock.lock();
    }
    lock.unlock();
    box->port->close();
    lock.lock();
    box->done = true;
    box->finished.notify_all();
  });
  running_ = true;
  state_->log_event(fmt::format("\U0001F3B9 MIDI output: {}", port_name_), {100, 200, 255});
  return true;
}

std::vector<std::array<std::uint8_t, 3>> MidiFeedback::update_messages() const {
  std::vector<std::array<std::uint8_t, 3>> out;
  const Triple energy = state_->frame.beat_energy.load();
  for (std::size_t i = 0; i < band_pads_.size() && i < 3; ++i) {
    // NaN would pass through the clamp and make the integer cast undefined. An energy of 0.5 gives
    // 63.5, cut to 63; 0.02 gives 2.54, raised to 10.
    const double e = std::isfinite(energy[i]) ? energy[i] : 0.0;
    const int velocity = static_cast<int>(std::clamp(e * 127.0, double(BAND_PAD_MIN_VELOCITY), 127.0));
    out.push_back(note_on(band_pads_[i], velocity));
  }
  for (const auto& [note, name] : scene_pads_) out.push_back(note_on(note, SCENE_PAD_VELOCITY));
  return out;
}

void MidiFeedback::update() {
  if (!running_ || !outbox_) return;
  const auto messages = update_messages();
  if (messages.empty()) return;
  {
    std::lock_guard<std::mutex> lock(outbox_->mutex);
    // A batch goes in whole or not at all: with a limit of 256, 250 waiting and 8 new messages,
    // all 8 are dropped.
    if (outbox_->messages.size() + messages.size() > options_.queue_limit) return;
    outbox_->messages.insert(outbox_->messages.end(), messages.begin(), messages.end());
  }
  outbox_->wake.notify_one();
}

void MidiFeedback::stop() {
  if (!running_ || !outbox_) return;
  running_ = false;
  auto box = std::exchange(outbox_, nullptr);
  {
    std::lock_guard<std::mutex> lock(box->mutex);
    box->messages.clear();  // LED updates still waiting are moot
    for (const auto& [note, name] : scene_pads_) box->messages.push_back(note_off(note));
    for (int note : band_pads_) box->messages.push_back(note_off(note));
    // Set under the same lock as the note-offs, so the sender cannot see the closing flag without
    // them.
    box->closing = true;
  }
  box->wake.notify_all();
  std::unique_lock<std::mutex> lock(box->mutex);
  // The wait releases the mutex, which the sender needs to drain the queue and report back.
  box->finished.wait_for(lock, std::chrono::duration<double>(options_.stop_wait_seconds), [&] { return box->done; });
  // Not done by then: the stalled port is left to the process exit.
}

}  // namespace beatforge
