#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace beatforge {

class MidiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called with each incoming message, on the MIDI library's own thread (inside JACK's
// process cycle with JACK): it must return at once.
using MidiMessageSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

class MidiInputPort {
 public:
  virtual ~MidiInputPort() = default;
  virtual void close() = 0;
};

class MidiOutputPort {
 public:
  virtual ~MidiOutputPort() = default;
  // May block while the MIDI server is stalled: call it off the show's threads.
  virtual void send(const std::array<std::uint8_t, 3>& message) = 0;
  virtual void close() = 0;
};

// The MIDI system as the program uses it: list ports on demand, open one. Port indices are
// those of the matching list call. Opening throws MidiError.
class MidiSystem {
 public:
  virtual ~MidiSystem() = default;
  virtual bool available() = 0;
  virtual std::vector<std::string> list_inputs() = 0;
  virtual std::vector<std::string> list_outputs() = 0;
  virtual std::unique_ptr<MidiInputPort> open_input(int index, MidiMessageSink sink) = 0;
  virtual std::unique_ptr<MidiOutputPort> open_output(int index) = 0;
};

// RtMidi: the ALSA sequencer, or JACK when ALSA has none; the client is named after the
// program. Never polls: each list call asks the system once.
std::shared_ptr<MidiSystem> make_rtmidi_system();

// Ports of this program itself (JACK names a second client "Beatforge-01") and ALSA's
// loop-back "Midi Through": choosing one would feed our own LED notes back into actions.
bool is_own_port(const std::string& name);
bool is_loopback_port(const std::string& name);

// The port to open for a setting: "auto" takes the first port that is neither ours nor the
// loop-back; another text takes the first port (not ours) whose name contains it, in any
// letter case, else falls back as "auto" does. None when only such ports exist.
std::optional<int> choose_port(const std::vector<std::string>& names, const std::string& setting);

// The names a user may pick from: every port but our own.
std::vector<std::string> selectable_ports(const std::vector<std::string>& names);

}  // namespace beatforge
