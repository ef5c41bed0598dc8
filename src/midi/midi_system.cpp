#include "midi/midi_system.h"

#include <RtMidi.h>
#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "audio/library_messages.h"
#include "core/constants.h"
#include "core/text.h"

namespace beatforge {
namespace {

// RtMidi reports warnings through this instead of printing them; errors still throw.
void swallow_rtmidi_error(RtMidiError::Type, const std::string&, void*) {}

// RtMidi objects are not safe to create from several threads at once (ALSA/JACK client set-up).
std::mutex& rtmidi_mutex() {
  static std::mutex m;
  return m;
}

// Whether a JACK server answers, asked quietly: RtMidi's JACK backend prints a warning to
// stderr when it finds none, before an error callback can be set.
bool jack_server_answers() {
  jack_status_t status{};
  jack_client_t* probe = jack_client_open((std::string(BRAND) + "-probe").c_str(), JackNoStartServer, &status);
  if (probe == nullptr) return false;
  jack_client_close(probe);
  return true;
}

// Whether the ALSA sequencer can be opened, asked quietly: RtMidi prints its own error to
// stderr before throwing when there is none (no /dev/snd/seq on many machines).
bool alsa_sequencer_opens() {
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return false;
  snd_seq_close(seq);
  return true;
}

template <class T>
std::unique_ptr<T> open_client() {
  quiet_audio_library_messages();  // libasound and libjack print their own errors otherwise
  if (alsa_sequencer_opens()) {
    try {
      auto client = std::make_unique<T>(RtMidi::LINUX_ALSA, std::string(BRAND));
      client->setErrorCallback(&swallow_rtmidi_error, nullptr);
      return client;
    } catch (const RtMidiError&) {
      // the sequencer went away meanwhile: JACK, when a server runs
    }
  }
  if (!jack_server_answers()) return nullptr;
  try {
    auto client = std::make_unique<T>(RtMidi::UNIX_JACK, std::string(BRAND));
    client->setErrorCallback(&swallow_rtmidi_error, nullptr);
    return client;
  } catch (const RtMidiError&) {
    return nullptr;
  }
}

template <class T>
std::vector<std::string> port_names(T& client) {
  std::vector<std::string> names;
  const unsigned int count = client.getPortCount();
  for (unsigned int i = 0; i < count; ++i) names.push_back(valid_utf8(client.getPortName(i)));
  return names;
}

class RtInput : public MidiInputPort {
 public:
  RtInput(std::unique_ptr<RtMidiIn> in, MidiMessageSink sink) : in_(std::move(in)), sink_(std::move(sink)) {}
  ~RtInput() override { close(); }
  void attach(unsigned int index) {
    in_->ignoreTypes(true, true, true);
    in_->setCallback(&RtInput::on_message, this);
    in_->openPort(index, std::string(BRAND) + " input");
  }
  void close() override {
    if (!in_) return;
    try {
      in_->cancelCallback();
      in_->closePort();
    } catch (...) {
    }
    in_.reset();
  }

 private:
  static void on_message(double, std::vector<unsigned char>* message, void* user) {
    try {
      if (message != nullptr && user != nullptr) static_cast<RtInput*>(user)->sink_(message->data(), message->size());
    } catch (...) {
      // nothing may escape into the MIDI library's thread
    }
  }
  std::unique_ptr<RtMidiIn> in_;
  MidiMessageSink sink_;
};

class RtOutput : public MidiOutputPort {
 public:
  explicit RtOutput(std::unique_ptr<RtMidiOut> out) : out_(std::move(out)) {}
  ~RtOutput() override { close(); }
  void send(const std::array<std::uint8_t, 3>& message) override {
    if (!out_) return;
    try {
      out_->sendMessage(message.data(), message.size());
    } catch (...) {
      // send errors are ignored: the next update resends every pad
    }
  }
  void close() override {
    if (!out_) return;
    // JACK passes what was sent on at its next cycle and drops it when the port goes first:
    // the LEDs' last note-offs would be lost on a busy machine.
    if (out_->getCurrentApi() == RtMidi::UNIX_JACK) std::this_thread::sleep_for(JACK_DRAIN);
    try {
      out_->closePort();
    } catch (...) {
    }
    out_.reset();
  }

 private:
  static constexpr std::chrono::milliseconds JACK_DRAIN{100};
  std::unique_ptr<RtMidiOut> out_;
};

class RtMidiSystem : public MidiSystem {
 public:
  bool available() override {
    std::lock_guard<std::mutex> lock(rtmidi_mutex());
    return open_client<RtMidiIn>() != nullptr;
  }
  std::vector<std::string> list_inputs() override { return list<RtMidiIn>(); }
  std::vector<std::string> list_outputs() override { return list<RtMidiOut>(); }

  std::unique_ptr<MidiInputPort> open_input(int index, MidiMessageSink sink) override {
    std::lock_guard<std::mutex> lock(rtmidi_mutex());
    auto client = open_client<RtMidiIn>();
    if (!client) throw MidiError("MIDI input is unavailable (no ALSA sequencer and no JACK server)");
    try {
      auto port = std::make_unique<RtInput>(std::move(client), std::move(sink));
      port->attach(static_cast<unsigned int>(index));
      return port;
    } catch (const RtMidiError& e) {
      throw MidiError(e.getMessage());
    }
  }

  std::unique_ptr<MidiOutputPort> open_output(int index) override {
    std::lock_guard<std::mutex> lock(rtmidi_mutex());
    auto client = open_client<RtMidiOut>();
    if (!client) throw MidiError("MIDI output is unavailable (no ALSA sequencer and no JACK server)");
    try {
      client->openPort(static_cast<unsigned int>(index), std::string(BRAND) + " output");
      return std::make_unique<RtOutput>(std::move(client));
    } catch (const RtMidiError& e) {
      throw MidiError(e.getMessage());
    }
  }

 private:
  template <class T>
  std::vector<std::string> list() {
    std::lock_guard<std::mutex> lock(rtmidi_mutex());
    try {
      auto client = open_client<T>();
      return client ? port_names(*client) : std::vector<std::string>{};
    } catch (...) {
      return {};
    }
  }
};

}  // namespace

std::shared_ptr<MidiSystem> make_rtmidi_system() { return std::make_shared<RtMidiSystem>(); }

bool is_own_port(const std::string& name) {
  const std::string brand(BRAND);
  return name.rfind(brand, 0) == 0 && (name.size() == brand.size() || name[brand.size()] == ':' ||
                                       name[brand.size()] == '-' || name[brand.size()] == ' ');
}

bool is_loopback_port(const std::string& name) { return to_lower_ascii(name).find("midi through") != std::string::npos; }

std::optional<int> choose_port(const std::vector<std::string>& names, const std::string& setting) {
  const std::string wanted = to_lower_ascii(setting);
  if (!wanted.empty() && wanted != "auto") {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!is_own_port(names[i]) && to_lower_ascii(names[i]).find(wanted) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!is_own_port(names[i]) && !is_loopback_port(names[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::vector<std::string> selectable_ports(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (!is_own_port(name)) out.push_back(name);
  }
  return out;
}

}  // namespace beatforge
