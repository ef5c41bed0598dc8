#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/subsystem_interfaces.h"
#include "midi/midi_system.h"
#include "platform/console.h"

namespace beatforge {

class ShowState;

struct MidiFeedbackOptions {
  std::shared_ptr<MidiSystem> system;
  std::string output_port = "auto";
  LineSink out;                    // console; stdout when empty
  std::size_t queue_limit = 256;   // messages waiting for the sender thread
  double stop_wait_seconds = 1.0;  // how long stop waits for the note-offs and the close
};

// Lights a controller's pads from the show: band pads pulse with their band's beat energy,
// scene pads glow low. The tick loop only queues the messages; a sender thread writes them,
// since a stalled MIDI server blocks a send for good (JACK's buffer fills in seconds).
class MidiFeedback : public MidiFeedbackOutput {
 public:
  MidiFeedback(std::shared_ptr<ShowState> state, MidiFeedbackOptions options);
  ~MidiFeedback() override;
  MidiFeedback(const MidiFeedback&) = delete;
  MidiFeedback& operator=(const MidiFeedback&) = delete;

  // Sets whichever is given and not empty; only the first three band pads are used.
  void configure(const std::map<int, std::string>& scene_pads, const std::vector<int>& band_pads);
  bool start();
  // Queues the LED state of every pad (dropped when the queue is full: the next update
  // resends them all anyway).
  void update() override;
  // Queues a note-off per scene pad, then per band pad, and closes the port, waiting at most
  // stop_wait_seconds.
  void stop() override;
  std::vector<std::string> list_ports();
  std::string port_name() const { return port_name_; }

  // The messages of one update, as sent (tests, benchmarks).
  std::vector<std::array<std::uint8_t, 3>> update_messages() const;

  struct Outbox;

 private:
  std::shared_ptr<ShowState> state_;
  MidiFeedbackOptions options_;
  std::map<int, std::string> scene_pads_;
  std::vector<int> band_pads_;
  std::shared_ptr<Outbox> outbox_;
  std::string port_name_;
  bool running_ = false;
};

}  // namespace beatforge
