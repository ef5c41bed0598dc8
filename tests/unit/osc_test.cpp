/*
 * Runs OSC input through the decoder, the command mapping and the UDP server, with liblo as the
 * sending side so that the bytes do not come from the code under test. The command table
 * serialises one message per case, decodes the packet and maps the single message to a command.
 * The packet test does the same for a bundle, then damages it and feeds in bytes that are not OSC.
 * The server test sends real datagrams over loopback and compares the commands handed to its
 * callback with the server's counters.
 */
#include <gtest/gtest.h>
#include <lo/lo.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/shell.h"
#include "sync/osc_protocol.h"
#include "sync/osc_server.h"

namespace beatforge {
namespace {

// A message as a tablet's OSC app serialises it, through liblo. `types` as liblo's: i, f, d,
// s, T, F.
struct Arg {
  // Selects which of the two values below is read: number for i, f and d, text for s. T and F
  // carry their value in the type tag itself, so neither field is used.
  char type;
  double number = 0.0;
  const char* text = "";
};

// The caller owns the returned message. serialise() frees it itself, while the bundle test leaves
// that to the recursive free of the bundle.
lo_message make_message(const std::vector<Arg>& args) {
  lo_message m = lo_message_new();
  for (const Arg& a : args) {
    switch (a.type) {
      case 'i': lo_message_add_int32(m, static_cast<int>(a.number)); break;
      case 'f': lo_message_add_float(m, static_cast<float>(a.number)); break;
      case 'd': lo_message_add_double(m, a.number); break;
      case 's': lo_message_add_string(m, a.text); break;
      case 'T': lo_message_add_true(m); break;
      case 'F': lo_message_add_false(m); break;
      // An unlisted letter adds no argument, so a typo in a case shows up as a message with fewer
      // arguments.
      default: break;
    }
  }
  return m;
}

std::vector<std::uint8_t> serialise(const char* address, const std::vector<Arg>& args) {
  lo_message m = make_message(args);
  std::size_t size = 0;
  // Given a null buffer, liblo allocates one of the right size and reports that size. The buffer
  // belongs to the caller, hence the copy into the vector and the free below.
  void* data = lo_message_serialise(m, address, nullptr, &size);
  std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  std::free(data);
  lo_message_free(m);
  return bytes;
}

OscCommand command_of(const char* address, const std::vector<Arg>& args) {
  const auto bytes = serialise(address, args);
  const auto messages = decode_osc_packet(bytes.data(), bytes.size());
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  // An empty result therefore has to be handled on the next line, where front() would otherwise be
  // undefined.
  EXPECT_EQ(messages.size(), 1U) << address;
  return messages.empty() ? OscCommand{} : osc_command(messages.front());
}

TEST(OscCommands, every_address_with_the_arguments_a_tablet_sends) {
  using Kind = OscCommand::Kind;
  struct Case {
    const char* address;
    std::vector<Arg> args;
    Kind kind;
    std::string action;
    bool on;
    double value;
  };
  // A button without an argument or with a non-zero one is a press, and zero or F is a release.
  // Blackout differs: no argument toggles it, while a value holds it on or off through `on`.
  // Faders are clamped to 0..1, so 3 gives 1.0 and -1 gives 0.0. Kinds that use neither `on` nor
  // `value` leave them at false and 0.
  const std::vector<Case> cases{
      {"/beatforge/flash", {}, Kind::press, "full_flash", false, 0},
      {"/beatforge/flash", {{'f', 1.0}}, Kind::press, "full_flash", false, 0},
      {"/beatforge/flash", {{'f', 0.0}}, Kind::release, "full_flash", false, 0},
      {"/beatforge/play", {{'i', 1}}, Kind::press, "engine_play", false, 0},
      {"/beatforge/pause", {{'T'}}, Kind::press, "engine_pause", false, 0},
      {"/beatforge/stop", {{'d', 1.0}}, Kind::press, "engine_stop", false, 0},
      {"/beatforge/director/toggle", {}, Kind::press, "vexa_toggle", false, 0},
      {"/beatforge/blackout", {}, Kind::toggle, "blackout", false, 0},
      {"/beatforge/blackout", {{'f', 1.0}}, Kind::hold, "blackout", true, 0},
      {"/beatforge/blackout", {{'F'}}, Kind::hold, "blackout", false, 0},
      {"/beatforge/tap", {}, Kind::tap, "", false, 0},
      {"/beatforge/tap", {{'f', 0.0}}, Kind::release, "", false, 0},
      {"/beatforge/fader/strobe_multiplier", {{'f', 0.25}}, Kind::fader, "strobe_multiplier", false, 0.25},
      {"/beatforge/fader/strobe_multiplier", {{'i', 3}}, Kind::fader, "strobe_multiplier", false, 1.0},
      {"/beatforge/fader/strobe_multiplier", {{'f', -1.0}}, Kind::fader, "strobe_multiplier", false, 0.0},
      // Wrong types: ours, ignored.
      {"/beatforge/flash", {{'s', 0, "on"}}, Kind::ignored, "", false, 0},
      {"/beatforge/fader/strobe_multiplier", {}, Kind::ignored, "strobe_multiplier", false, 0},
      {"/beatforge/fader/strobe_multiplier", {{'s', 0, "half"}}, Kind::ignored, "strobe_multiplier", false, 0},
      // Not ours.
      {"/beatforge/fader/blackout", {{'f', 1.0}}, Kind::unknown, "", false, 0},
      {"/beatforge/fader/lights", {{'f', 1.0}}, Kind::unknown, "", false, 0},
      {"/1/push1", {{'f', 1.0}}, Kind::unknown, "", false, 0},
      {"/beatforge/Flash", {}, Kind::unknown, "", false, 0},
  };
  for (const Case& c : cases) {
    const OscCommand got = command_of(c.address, c.args);
    EXPECT_EQ(got.kind, c.kind) << c.address;
    EXPECT_EQ(got.action, c.action) << c.address;
    EXPECT_EQ(got.on, c.on) << c.address;
    EXPECT_DOUBLE_EQ(got.value, c.value) << c.address;
  }
}

TEST(OscPackets, bundles_are_opened_and_what_is_not_osc_gives_nothing) {
  lo_bundle bundle = lo_bundle_new(LO_TT_IMMEDIATE);
  lo_message flash = make_message({});
  lo_message fader = make_message({{'f', 0.5}});
  lo_bundle_add_message(bundle, "/beatforge/flash", flash);
  lo_bundle_add_message(bundle, "/beatforge/fader/strobe_multiplier", fader);
  std::size_t size = 0;
  void* data = lo_bundle_serialise(bundle, nullptr, &size);
  std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  std::free(data);
  // Frees the two messages along with the bundle, so they must not be freed on their own.
  lo_bundle_free_recursive(bundle);

  auto messages = decode_osc_packet(bytes.data(), bytes.size());
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].address, "/beatforge/flash");
  EXPECT_EQ(messages[1].args, (std::vector<std::optional<double>>{0.5}));

  // A bundle whose last element claims more bytes than there are: the whole ones still count.
  // "#bundle\0", the time tag, the first element's size and its 24 bytes, then the second's size.
  constexpr std::size_t SECOND_SIZE_AT = 8 + 8 + 4 + 24;
  // The size is a big-endian 32-bit number, so its third byte counts in units of 256. The second
  // element holds 44 bytes (36 of address, 4 of type tags, 4 of float), 0x2C, and becomes 0x7F2C,
  // which is 32556 and far past the end.
  bytes[SECOND_SIZE_AT + 2] = 0x7f;
  messages = decode_osc_packet(bytes.data(), bytes.size());
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].address, "/beatforge/flash");

  const std::string junk = "GET / HTTP/1.1\r\n\r\n";
  EXPECT_TRUE(decode_osc_packet(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()).empty());
  EXPECT_TRUE(decode_osc_packet(nullptr, 0).empty());
}

TEST(OscServer, datagrams_from_a_tablet_become_commands_and_the_rest_is_counted) {
  // Shared by the callback, which appends to `commands`, and the checks below, which read it.
  std::mutex mutex;
  std::vector<OscCommand> commands;
  OscServer::Options options;
  // Port 0 lets the system pick a free port, so the real number has to be asked of server.port()
  // after start().
  options.port = 0;
  OscServer server(options, [&](const OscCommand& c) {
    std::lock_guard<std::mutex> lock(mutex);
    commands.push_back(c);
  });
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  std::unique_ptr<std::remove_pointer_t<lo_address>, void (*)(lo_address)> tablet(
      lo_address_new("127.0.0.1", std::to_string(server.port()).c_str()), lo_address_free);
  lo_send(tablet.get(), "/beatforge/flash", "f", 1.0f);
  lo_send(tablet.get(), "/beatforge/fader/strobe_multiplier", "f", 0.5f);
  lo_send(tablet.get(), "/beatforge/fader/strobe_multiplier", "s", "loud");
  lo_send(tablet.get(), "/1/fader1", "f", 0.5f);
  lo_send(tablet.get(), "/beatforge/tap", "");
  // UDP gives the sender no sign of arrival, so the checks wait until all five datagrams are
  // counted.
  ASSERT_TRUE(test::wait_until([&] { return server.counters().packets == 5; })) << server.counters().packets;
  const OscCounters counters = server.counters();
  EXPECT_EQ(counters.unknown, 1U);
  EXPECT_EQ(counters.ignored, 1U);
  EXPECT_EQ(counters.last_address, "/beatforge/tap");
  std::lock_guard<std::mutex> lock(mutex);
  // Five packets less one unknown address and one ignored argument type leave three commands, in
  // the order they were sent.
  ASSERT_EQ(commands.size(), 3U);
  EXPECT_EQ(commands[0].action, "full_flash");
  EXPECT_EQ(commands[1].value, 0.5);
  EXPECT_EQ(commands[2].kind, OscCommand::Kind::tap);

  // The first server is still running here, so a second one on its port has to fail to start and
  // name the address in its error.
  OscServer::Options same;
  same.port = server.port();
  OscServer taken(same, {});
  EXPECT_FALSE(taken.start(error));
  EXPECT_NE(error.find("OSC: cannot listen on 127.0.0.1:" + std::to_string(server.port())), std::string::npos) << error;
}

}  // namespace
}  // namespace beatforge
