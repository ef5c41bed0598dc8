#pragma once

#include <nlohmann/json.hpp>

namespace beatforge {

// Key order shows in the snapshot, the API and the files we write: keep insertion order everywhere.
using Json = nlohmann::ordered_json;

// Serialises without ever throwing on text that is not valid UTF-8 (it is replaced).
inline std::string dump_json(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace beatforge
