#pragma once

// A MIDI system without a MIDI server: port lists set by the test, an input whose sink the
// test drives, outputs that record what they were sent (and can be made to stall).

#include <condition_variable>
#include <mutex>

#include "midi/midi_system.h"

namespace beatforge::test {

struct FakeMidiOutput {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::array<std::uint8_t, 3>> sent;
  bool closed = false;
  bool stalled = false;  // every send blocks until released

  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    stalled = false;
    cv.notify_all();
  }
  std::vector<std::array<std::uint8_t, 3>> messages() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }
  bool wait_closed() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return closed; });
  }
};

class FakeMidiSystem : public MidiSystem {
 public:
  bool is_available = true;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::optional<int> opened_input;
  std::optional<int> opened_output;
  MidiMessageSink sink;
  std::shared_ptr<FakeMidiOutput> output = std::make_shared<FakeMidiOutput>();
  std::string open_error;

  bool available() override { return is_available; }
  std::vector<std::string> list_inputs() override { return inputs; }
  std::vector<std::string> list_outputs() override { return outputs; }

  std::unique_ptr<MidiInputPort> open_input(int index, MidiMessageSink s) override {
    if (!open_error.empty()) throw MidiError(open_error);
    opened_input = index;
    sink = std::move(s);
    struct Port : MidiInputPort {
      void close() override {}
    };
    return std::make_unique<Port>();
  }

  std::unique_ptr<MidiOutputPort> open_output(int index) override {
    if (!open_error.empty()) throw MidiError(open_error);
    opened_output = index;
    struct Port : MidiOutputPort {
      std::shared_ptr<FakeMidiOutput> out;
      void send(const std::array<std::uint8_t, 3>& m) override {
        std::unique_lock<std::mutex> lock(out->mutex);
        out->cv.wait(lock, [&] { return !out->stalled; });
        out->sent.push_back(m);
      }
      void close() override {
        std::lock_guard<std::mutex> lock(out->mutex);
        out->closed = true;
        out->cv.notify_all();
      }
    };
    auto port = std::make_unique<Port>();
    port->out = output;
    return port;
  }

  // Sends bytes as the MIDI library's thread would.
  void play(std::initializer_list<std::uint8_t> bytes) {
    const std::vector<std::uint8_t> data(bytes);
    sink(data.data(), data.size());
  }
};

}  // namespace beatforge::test
