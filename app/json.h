// The JSON type of the backend. Records keep their keys in insertion order, which is the
// order the page reads them in.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace morvek::app {

using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 inside strings is replaced by U+FFFD, never thrown.
inline std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace morvek::app
