// libFuzzer target for the three RDM decoders a node's or fixture's datagram reaches: the
// RDM message (through ArtRdm), ArtTodData, and the parameter records. No input may crash,
// read out of bounds or hang; what decodes must encode back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>
#include <vector>

#include "dmx/rdm.h"

using namespace beatforge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto packet = decode_art_rdm(bytes)) {
    // A decoded message is exactly the bytes it came from (start code put back).
    const auto again = encode_rdm(*packet);
    const std::size_t length = bytes[25];  // the message length byte (start code counted, checksum not)
    if (again.size() != length + 2 || !std::equal(again.begin() + 1, again.end(), bytes.begin() + 24)) std::abort();
    try {
      parse_device_info(packet->parameter_data);
    } catch (const RdmError&) {
    }
    try {
      parse_dmx_personality_description(packet->parameter_data);
    } catch (const RdmError&) {
    }
    try {
      parse_dmx_start_address(packet->parameter_data);
    } catch (const RdmError&) {
    }
    parse_ascii_label(packet->parameter_data);
  }
  try {
    const auto tod = decode_art_tod_data(bytes);
    if (tod.uids.size() > 255) std::abort();
  } catch (const RdmError&) {
  }
  try {
    decode_rdm(bytes);
  } catch (const RdmError&) {
  }
  return 0;
}
