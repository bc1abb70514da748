#include "app/json.h"

#include <algorithm>

namespace morvek::app {
namespace {

// The deepest nesting of arrays and objects in `text`, brackets inside strings not
// counted; stops counting once past `limit`. Malformed text is left to the parser.
size_t nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Json parse_json(std::string_view text, size_t max_depth) {
  if (nesting_depth(text, max_depth) > max_depth) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

}  // namespace morvek::app
