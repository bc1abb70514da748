// The JSON type of the backend. Records keep their keys in insertion order, which is the
// order the page reads them in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvek::app {

using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 inside strings is replaced by U+FFFD, never thrown.
inline std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// How deeply arrays and objects may nest in a message from the page or a test client.
// The page's own messages nest a handful of levels; copying, comparing and writing a value
// recurse once per level, so a deeper one could exhaust a thread's stack.
inline constexpr size_t kMaxJsonDepth = 64;

// Parses `text`; a discarded value (is_discarded()) when it is not JSON or nests deeper
// than `max_depth`. Never throws.
Json parse_json(std::string_view text, size_t max_depth = kMaxJsonDepth);

}  // namespace morvek::app
