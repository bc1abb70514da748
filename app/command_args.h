// The named arguments of a command call: the kinds a command may ask for, and reading
// them out of the call's JSON object with the error text the page shows when one cannot
// be read.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"

namespace morvek::app {

enum class ArgKind {
  Text,          // a JSON string; required
  OptionalText,  // a JSON string; missing or null is absent
  TextList,      // a JSON array of strings; required
  OptionalBool,  // true or false; missing or null is absent
  OptionalU64,   // an integer from 0 to 2^64 - 1; missing or null is absent
};

struct ArgSpec {
  std::string_view key;  // matched exactly, case-sensitively
  ArgKind kind;
  // The text (or each text of the list) names a file or folder. A text holding a NUL
  // character names none: the system would read it only up to the NUL.
  bool names_path = false;
};

// The arguments of one call, each already checked against its kind. The getters take a
// key the command's spec lists; asking for another key, or with the wrong getter, is a
// programming error and aborts.
class CommandArgs {
 public:
  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  std::optional<bool> optional_bool(std::string_view key) const;
  std::optional<uint64_t> optional_u64(std::string_view key) const;

  // The first path argument, in reading order (a list's items in order), that holds a NUL
  // character and so names no file; none when every path can be used.
  const std::optional<std::string>& unusable_path() const { return unusable_path_; }

 private:
  friend std::expected<CommandArgs, std::string> read_arguments(std::string_view,
                                                                std::span<const ArgSpec>,
                                                                const Json&);
  const Json* find(std::string_view key, ArgKind kind) const;

  struct Entry {
    ArgKind kind;
    Json value;  // null when absent
  };
  std::map<std::string, Entry, std::less<>> values_;
  std::optional<std::string> unusable_path_;
};

// True when `text` cannot name a file: it holds a NUL character, where the system's calls
// would cut it short and reach another file.
bool names_no_file(std::string_view text);

// Reads `specs` in order out of `args` (an object; anything else counts as an empty
// one). Keys no spec names are ignored. The first argument that cannot be read gives
// "invalid args `<key>` for command `<command>`: <what is wrong>", and nothing after it
// is read.
std::expected<CommandArgs, std::string> read_arguments(std::string_view command,
                                                       std::span<const ArgSpec> specs,
                                                       const Json& args);

// True when `text` is empty or holds nothing but Unicode white space (the code points
// with the White_Space property). Invalid UTF-8 counts as text, not as space.
bool is_blank(std::string_view text);

}  // namespace morvek::app
