#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/subsystem_interfaces.h"
#include "midi/mapping.h"
#include "midi/midi_system.h"
#include "platform/console.h"
#include "platform/paths.h"

namespace beatforge {

class ShowState;

inline constexpr std::size_t RECENT_MESSAGES_MAX = 5;
inline constexpr double LEARN_TIMEOUT_SECONDS = 10.0;

struct MidiListenerOptions {
  std::shared_ptr<MidiSystem> system;
  std::string input_port = "auto";
  std::filesystem::path dir = user_dir();  // where midi_map.json lives
  std::function<double()> clock;           // monotonic seconds; mono_now when empty
  LineSink out;                            // console; stdout when empty
  std::size_t queue_limit = 256;           // messages waiting for the dispatch thread
};

// One MIDI input turned into show actions through a mapping, with learn mode. The MIDI
// library's callback only queues the bytes (with JACK it runs inside the process cycle, where
// a slow callback would make the whole audio graph drop out); a dispatch thread handles them.
class MidiListener : public MidiInput {
 public:
  MidiListener(std::shared_ptr<ShowState> state, MidiListenerOptions options);
  ~MidiListener() override;
  MidiListener(const MidiListener&) = delete;
  MidiListener& operator=(const MidiListener&) = delete;

  // Opens the input port and starts dispatching; false (with a console line) when it cannot.
  bool start();
  // Handles one message as the dispatch thread does (tests, benchmarks).
  void dispatch(const std::uint8_t* data, std::size_t size);
  // Input ports a user may pick (never our own).
  std::vector<std::string> list_ports();

  std::string port_name() const override;
  void arm_learn(const std::string& action) override;
  void cancel_learn() override;
  std::optional<std::string> is_learning() override;
  Json recent_messages() const override;
  Json mapping() const override;
  Json restore_defaults() override;
  Json clear_binding(const std::string& action) override;
  void stop() override;

  MidiMapping get_mapping() const;

  // Incoming messages waiting for the dispatch thread; shared with the port's callback, so a
  // callback still running during a slow close never touches a listener that is gone.
  struct Inbox {
    struct Message {
      std::array<std::uint8_t, 3> bytes{};
      std::size_t size = 0;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Message> messages;
    std::size_t limit = 256;
    bool closed = false;
  };

 private:
  struct Recent {
    std::string type;
    int number = 0;
    int value = 0;
    double ts = 0.0;
  };

  double now() const;
  void record(const char* type, int number, int value);
  std::optional<std::string> learning_locked();
  bool take_learn(const char* type, int number);
  void handle_note(int note, int velocity);
  void handle_cc(int controller, int value);
  void save(std::uint64_t ticket, std::optional<MidiMapping> mapping);
  void dispatch_loop();

  std::shared_ptr<ShowState> state_;
  MidiListenerOptions options_;
  std::shared_ptr<MappingWriter> writer_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();

  mutable std::mutex mutex_;  // mapping, learn state, ring
  MidiMapping mapping_;
  std::optional<std::string> learning_;
  double armed_at_ = 0.0;
  std::deque<Recent> recent_;
  std::string port_name_;

  std::atomic<bool> running_{false};
  std::mutex lifecycle_mutex_;  // start/stop
  std::shared_ptr<MidiInputPort> port_;
  std::thread dispatcher_;
};

// Closes a port on a helper thread and waits at most `wait_seconds`: a stalled MIDI server
// must not hold up the shutdown; a close still running then is left to the process exit.
void close_port_within(std::function<void()> close, double wait_seconds);

}  // namespace beatforge
