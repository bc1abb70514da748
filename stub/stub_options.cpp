/*
 * Turns the argument list into StubOptions with one left-to-right scan, plus a separate scan that
 * sets dir_named.
 */
#include "stub/stub_options.h"

#include <algorithm>

namespace kordel {

StubOptions parse_stub_options(std::span<const std::string_view> args) {
  StubOptions options;
  // This is a scan of its own, so a "-d" taken as a password value, or placed after "--help",
  // still counts.
  options.dir_named = std::ranges::any_of(
      args, [](std::string_view arg) { return arg == "--dir" || arg == "-d"; });
  // The value after an option, or none at the end of the line; `i` moves past it.
  const auto value_after = [&args](size_t& i) -> std::optional<std::string> {
    if (i + 1 >= args.size()) return std::nullopt;
    // Pre-incrementing i consumes the value, so the loop's own ++i steps past it and it is never
    // matched as an option.
    return std::string(args[++i]);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--dir" || arg == "-d") {
      options.dir = value_after(i);
    } else if (arg == "--password" || arg == "-p") {
      options.password = value_after(i);
    } else if (arg == "--silent" || arg == "-s" || arg == "-y") {
      options.silent = true;
    } else if (arg == "--help" || arg == "-h" || arg == "/?") {
      options.help = true;
      break;
    } else if (arg == "--avisos") {
      options.notices = true;
      break;
    }
  }
  return options;
}

}  // namespace kordel
