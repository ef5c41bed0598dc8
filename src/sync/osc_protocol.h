#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace beatforge {

// One OSC message as liblo read it: its address and its arguments, each a number (ints,
// floats, doubles, true/false) or not (none: strings, blobs, ...).
struct OscMessage {
  std::string address;
  std::vector<std::optional<double>> args;
};

// The messages of one datagram: a message, or a bundle of them (nested bundles included).
// Nothing for a datagram that is not OSC; a broken element of a bundle is skipped.
std::vector<OscMessage> decode_osc_packet(const std::uint8_t* data, std::size_t size);

// What a message asks of the show.
struct OscCommand {
  enum class Kind {
    press,    // a momentary action (`action`): flash, play, pause, stop, director toggle
    hold,     // blackout to `on`
    toggle,   // blackout pressed without a state
    fader,    // a continuous action (`action`) to `value` (0-1)
    tap,      // one tap of the beat
    release,  // a button let go (value 0): nothing to do
    unknown,  // not one of our addresses
    ignored,  // ours, with arguments of the wrong type
  };
  Kind kind = Kind::unknown;
  std::string action;
  bool on = false;
  double value = 0.0;
};

// /beatforge/blackout [state], /beatforge/flash, /beatforge/play, /beatforge/pause,
// /beatforge/stop, /beatforge/director/toggle, /beatforge/tap: no argument or a number; a
// number under 0.5 is a button let go (blackout: off). /beatforge/fader/<action>: one number 0-1.
OscCommand osc_command(const OscMessage& message);

}  // namespace beatforge
