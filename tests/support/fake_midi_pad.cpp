// A MIDI controller for the tests, on JACK (the server named by JACK_DEFAULT_SERVER):
//   fake_midi_pad NAME [LOG]
// opens the ports NAME:out (what it plays) and NAME:in (the LEDs it is sent), writes "ready"
// once both exist, then reads lines from stdin: "note N VELOCITY", "cc N VALUE", "noteoff N".
// Each is sent and acknowledged with "sent"; every message it receives is written as
// "recv 90 28 7f" (hex). Lines go to LOG when given, else to stdout, flushed at once.
#include <RtMidi.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::mutex out_mutex;
FILE* out = stdout;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

void on_message(double, std::vector<unsigned char>* message, void*) {
  std::string line = "recv";
  char hex[4];
  for (unsigned char b : *message) {
    std::snprintf(hex, sizeof hex, " %02x", b);
    line += hex;
  }
  say(line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fake_midi_pad NAME [LOG]\n";
    return 2;
  }
  if (argc > 2) {
    out = std::fopen(argv[2], "a");
    if (out == nullptr) return 2;
  }
  try {
    RtMidiOut pad_out(RtMidi::UNIX_JACK, argv[1]);
    pad_out.openVirtualPort("out");
    RtMidiIn pad_in(RtMidi::UNIX_JACK, argv[1]);
    pad_in.setCallback(&on_message, nullptr);
    pad_in.openVirtualPort("in");
    say("ready");
    for (std::string line; std::getline(std::cin, line);) {
      std::istringstream words(line);
      std::string kind;
      int number = 0, value = 0;
      words >> kind >> number >> value;
      std::vector<unsigned char> message;
      if (kind == "note") message = {0x90, static_cast<unsigned char>(number), static_cast<unsigned char>(value)};
      if (kind == "cc") message = {0xB0, static_cast<unsigned char>(number), static_cast<unsigned char>(value)};
      if (kind == "noteoff") message = {0x80, static_cast<unsigned char>(number), 0};
      if (message.empty()) continue;
      pad_out.sendMessage(&message);
      say("sent");
    }
  } catch (const RtMidiError& e) {
    std::cerr << "fake_midi_pad: " << e.getMessage() << "\n";
    return 1;
  }
  return 0;
}
