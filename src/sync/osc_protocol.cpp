/*
 * Turns the bytes of a datagram into OSC messages, and a message into a command for the show.
 * decode_osc_packet walks bundles recursively through decode_into, which hands each single message
 * to liblo in decode_message, where arguments are reduced to numbers or none. osc_command then
 * matches the address against the fader prefix, the tap address and the BUTTONS table. No state is
 * kept between calls, and bytes that cannot be read yield no message instead of an error.
 */
#include "sync/osc_protocol.h"

#include <lo/lo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>

#include "midi/mapping.h"

namespace beatforge {
namespace {

constexpr std::string_view FADER_PREFIX = "/beatforge/fader/";
// Bounds the recursion one datagram can cause: the outermost bundle is depth 0, so bundles at
// depths 0 to 3 are opened and one at depth 4 is dropped.
constexpr int MAX_BUNDLE_DEPTH = 4;

struct Button {
  std::string_view address;
  std::string_view action;
};
constexpr std::array<Button, 6> BUTTONS{{{"/beatforge/blackout", "blackout"},
                                          {"/beatforge/flash", "full_flash"},
                                          {"/beatforge/play", "engine_play"},
                                          {"/beatforge/pause", "engine_pause"},
                                          {"/beatforge/stop", "engine_stop"},
                                          {"/beatforge/director/toggle", "vexa_toggle"}}};

std::optional<OscMessage> decode_message(const std::uint8_t* data, std::size_t size) {
  // liblo takes writable buffers; it gets its own copy.
  std::vector<std::uint8_t> copy(data, data + size);
  std::uint8_t* bytes = copy.data();
  const char* path = lo_get_path(bytes, static_cast<ssize_t>(size));
  if (path == nullptr) return std::nullopt;
  int result = 0;
  std::unique_ptr<std::remove_pointer_t<lo_message>, void (*)(lo_message)> message(
      lo_message_deserialise(bytes, size, &result), lo_message_free);
  if (!message || result != 0) return std::nullopt;
  OscMessage out;
  out.address = path;
  const char* types = lo_message_get_types(message.get());
  lo_arg** argv = lo_message_get_argv(message.get());
  const int argc = lo_message_get_argc(message.get());
  for (int i = 0; i < argc; ++i) {
    const auto type = static_cast<lo_type>(types[i]);
    // True and false have no argument bytes: the type tag alone is the value.
    if (type == LO_TRUE || type == LO_FALSE) {
      out.args.emplace_back(type == LO_TRUE ? 1.0 : 0.0);
    } else if (lo_is_numerical_type(type)) {
      const double v = static_cast<double>(lo_hires_val(type, argv[i]));
      // NaN and infinity count as not a number, so the clamp and the 0.5 threshold further on see
      // only finite values.
      out.args.push_back(std::isfinite(v) ? std::optional<double>(v) : std::nullopt);
    } else {
      // A string or blob still takes its place in the list, so the count of arguments that
      // osc_command checks stays right.
      out.args.emplace_back(std::nullopt);
    }
  }
  return out;
}

std::uint32_t big_endian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void decode_into(const std::uint8_t* data, std::size_t size, int depth, std::vector<OscMessage>& out) {
  static constexpr char BUNDLE[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
  if (size >= 16 && std::memcmp(data, BUNDLE, 8) == 0) {
    if (depth >= MAX_BUNDLE_DEPTH) return;
    // "#bundle\0", an 8-byte time tag, then elements each led by its size.
    std::size_t at = 16;
    while (at + 4 <= size) {
      const std::size_t length = big_endian32(data + at);
      at += 4;
      // `at` is at most `size` here, so the subtraction cannot wrap. An element that claims more
      // bytes than remain ends this bundle, but the messages decoded before it stay in `out`.
      if (length > size - at || length % 4 != 0) return;
      decode_into(data + at, length, depth + 1, out);
      at += length;
    }
    return;
  }
  if (auto message = decode_message(data, size)) out.push_back(std::move(*message));
}

// A button's press or release: no argument is a press; else the first argument's number.
std::optional<bool> pressed(const OscMessage& message) {
  if (message.args.empty()) return true;
  if (!message.args.front()) return std::nullopt;
  // 0.5 is a press, 0.49 a release.
  return *message.args.front() >= 0.5;
}

}  // namespace

std::vector<OscMessage> decode_osc_packet(const std::uint8_t* data, std::size_t size) {
  std::vector<OscMessage> out;
  if (data != nullptr && size >= 4) decode_into(data, size, 0, out);
  return out;
}

OscCommand osc_command(const OscMessage& message) {
  OscCommand command;
  const std::string_view address = message.address;
  if (address.substr(0, FADER_PREFIX.size()) == FADER_PREFIX) {
    const MidiAction* action = find_action(address.substr(FADER_PREFIX.size()));
    // A known action that is not continuous also leaves the command unknown, so a fader address
    // cannot fire a button's action.
    if (action == nullptr || action->kind != "continuous") return command;  // unknown
    command.action = std::string(action->id);
    if (message.args.size() != 1 || !message.args.front()) {
      command.kind = OscCommand::Kind::ignored;
      return command;
    }
    command.kind = OscCommand::Kind::fader;
    command.value = std::clamp(*message.args.front(), 0.0, 1.0);
    return command;
  }
  const bool tap = address == "/beatforge/tap";
  const auto button = std::find_if(BUTTONS.begin(), BUTTONS.end(), [&](const Button& b) { return b.address == address; });
  if (!tap && button == BUTTONS.end()) return command;  // unknown
  const auto state = pressed(message);
  if (!state) {
    command.kind = OscCommand::Kind::ignored;
    return command;
  }
  if (tap) {
    command.kind = *state ? OscCommand::Kind::tap : OscCommand::Kind::release;
    return command;
  }
  command.action = std::string(button->action);
  if (command.action == "blackout") {
    // A toggle button on a tablet sends its state; a plain press toggles.
    command.kind = message.args.empty() ? OscCommand::Kind::toggle : OscCommand::Kind::hold;
    // An argument of 1 gives a hold with `on` true, 0 a hold with `on` false; for a toggle `on`
    // stays false and carries no meaning.
    command.on = command.kind == OscCommand::Kind::hold && *state;
    return command;
  }
  command.kind = *state ? OscCommand::Kind::press : OscCommand::Kind::release;
  return command;
}

}  // namespace beatforge
