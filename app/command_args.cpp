/*
 * read_arguments walks the specs in order. For each, it looks the key up in the call's object,
 * checks the value with check and stores it with its kind in a CommandArgs map. It stops at the
 * first error and notes the first path that holds a NUL. Every getter goes through find, which
 * aborts on a key that was not stored or is asked under another kind. A getter's conversion
 * therefore only sees a value check has already accepted.
 */
#include "app/command_args.h"

#include <cstdio>
#include <cstdlib>

namespace morvek::app {
namespace {

// The JSON reader's words for a value's type, as they appear in argument errors.
std::string type_name(const Json& value) {
  // The reader stores non-negative integers as unsigned, so the signed integer type is named as
  // negative.
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_integer: return "a negative integer";
    case Json::value_t::number_float: return "a fractional number";
    default: return "an unreadable value";
  }
}

std::string wrong_type(const Json& value, std::string_view expected) {
  return "invalid type: " + type_name(value) + ", expected " + std::string(expected);
}

// Empty when the value fits the kind; else what is wrong with it.
std::optional<std::string> check(const Json* value, ArgKind kind, std::string_view key) {
  // A null counts as absent. For a required kind it still falls through to the switch: {"x":null}
  // gives "invalid type: null, expected a string", while a missing key gives the "missing required
  // key" text.
  const bool absent = value == nullptr || value->is_null();
  const bool optional = kind == ArgKind::OptionalText || kind == ArgKind::OptionalBool ||
                        kind == ArgKind::OptionalU64;
  if (absent) {
    if (optional) return std::nullopt;
    if (value == nullptr) return "missing required key `" + std::string(key) + "`";
  }
  // Past the check above, value is never null: a missing key has returned either way.
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText:
      if (!value->is_string()) return wrong_type(*value, "a string");
      return std::nullopt;
    case ArgKind::TextList:
      if (!value->is_array()) return wrong_type(*value, "an array of strings");
      for (size_t i = 0; i < value->size(); ++i) {
        if (!(*value)[i].is_string()) {
          // Items count from zero: ["a",1] gives "item 1: …".
          return "item " + std::to_string(i) + ": " + wrong_type((*value)[i], "a string");
        }
      }
      return std::nullopt;
    case ArgKind::OptionalBool:
      if (!value->is_boolean()) return wrong_type(*value, "a boolean");
      return std::nullopt;
    case ArgKind::OptionalU64:
      // The reader keeps integers up to 2^64 - 1 as unsigned; anything larger, or with a
      // fraction or exponent, arrives as a floating-point number.
      if (value->is_number_unsigned()) return std::nullopt;
      // "-0" is read as a signed zero: still the integer 0.
      if (value->is_number_integer() && value->get<int64_t>() == 0) return std::nullopt;
      // Any other number is a negative integer, a fraction or too large: -1, 1.5, or
      // 18446744073709551616, which dump prints as 1.8446744073709552e+19.
      if (value->is_number()) {
        return "invalid value: " + value->dump() + ", expected an integer from 0 to " +
               "18446744073709551615";
      }
      return wrong_type(*value, "an unsigned 64-bit integer");
  }
  // Reached only for a kind the switch does not list.
  return std::nullopt;
}

[[noreturn]] void misuse(std::string_view key) {
  std::fprintf(stderr, "Morvek: argument `%.*s` read in a way its command does not declare\n",
               static_cast<int>(key.size()), key.data());
  std::abort();
}

}  // namespace

const Json* CommandArgs::find(std::string_view key, ArgKind kind) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.kind != kind) misuse(key);
  // Absent values are stored as null and come back as nullptr, which the optional getters turn
  // into none. Required kinds never store null, because check rejects it.
  return it->second.value.is_null() ? nullptr : &it->second.value;
}

const std::string& CommandArgs::text(std::string_view key) const {
  // The reference points into the stored value and stays valid while this CommandArgs lives.
  return find(key, ArgKind::Text)->get_ref<const std::string&>();
}

std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
  const Json* value = find(key, ArgKind::OptionalText);
  if (!value) return std::nullopt;
  return value->get<std::string>();
}

std::vector<std::string> CommandArgs::text_list(std::string_view key) const {
  return find(key, ArgKind::TextList)->get<std::vector<std::string>>();
}

std::optional<bool> CommandArgs::optional_bool(std::string_view key) const {
  const Json* value = find(key, ArgKind::OptionalBool);
  if (!value) return std::nullopt;
  return value->get<bool>();
}

std::optional<uint64_t> CommandArgs::optional_u64(std::string_view key) const {
  const Json* value = find(key, ArgKind::OptionalU64);
  if (!value) return std::nullopt;
  // The only non-unsigned value check lets through is the signed zero, so this is 0.
  if (!value->is_number_unsigned()) return 0;  // "-0"
  return value->get<uint64_t>();
}

std::expected<CommandArgs, std::string> read_arguments(std::string_view command,
                                                       std::span<const ArgSpec> specs,
                                                       const Json& args) {
  CommandArgs read;
  for (const ArgSpec& spec : specs) {
    const Json* value = nullptr;
    // Arguments that are not an object leave every value missing: required keys report missing,
    // optional ones are absent.
    if (args.is_object()) {
      auto it = args.find(std::string(spec.key));
      if (it != args.end()) value = &*it;
    }
    if (auto problem = check(value, spec.kind, spec.key)) {
      return std::unexpected("invalid args `" + std::string(spec.key) + "` for command `" +
                             std::string(command) + "`: " + *problem);
    }
    // The unusable_path_ test keeps only the first such path. Items of a list were checked to be
    // strings, so get_ref does not throw.
    if (spec.names_path && value && !read.unusable_path_) {
      if (value->is_string()) {
        if (names_no_file(value->get_ref<const std::string&>())) {
          read.unusable_path_ = value->get<std::string>();
        }
      } else if (value->is_array()) {
        for (const Json& item : *value) {
          if (names_no_file(item.get_ref<const std::string&>())) {
            read.unusable_path_ = item.get<std::string>();
            break;
          }
        }
      }
    }
    // Absent arguments are stored too, as null, so their getters find the key instead of aborting.
    // Duplicate spec keys keep the first entry.
    read.values_.emplace(std::string(spec.key),
                         CommandArgs::Entry{spec.kind, value ? *value : Json()});
  }
  return read;
}

bool names_no_file(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_blank(std::string_view text) {
  // The White_Space code points, as UTF-8.
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000",
      "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
  };
  // Removes one white-space sequence per pass. The first spot that matches none returns false: a
  // lone byte 0xA0 is not the two-byte U+00A0. Empty text returns true.
  while (!text.empty()) {
    bool matched = false;
    for (std::string_view space : kSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace morvek::app
