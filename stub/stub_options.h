// The self-extractor's command line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kordel {

struct StubOptions {
  std::optional<std::string> dir;       // where to extract; the bytes of a path
  std::optional<std::string> password;
  bool silent = false;                  // no question, no message boxes
  bool help = false;                    // print the usage text and do nothing else
  bool notices = false;                 // print the notices and do nothing else
  // Some argument was exactly "--dir" or "-d", whatever became of it: the user chose a
  // place, so nothing is asked.
  bool dir_named = false;
};

// The usage text, two lines: the options, and how to read the notices.
inline constexpr std::string_view kUsage =
    "Uso: kordel [--dir CARPETA] [--password CLAVE] [--silent]\n"
    "     kordel --avisos   muestra los avisos de licencia de las bibliotecas que lleva dentro\n";

// Reads the arguments after the program's name in one pass, left to right; each option is
// the whole argument, case-sensitively:
//   "--dir"/"-d" X       dir = X; at the end of the line dir becomes absent again
//   "--password"/"-p" X  password = X; likewise
//   "--silent"/"-s"/"-y" silent
//   "--help"/"-h"/"/?"   help, and nothing after it is read
//   "--avisos"           notices, and nothing after it is read
// A value is never read as an option ("--dir --silent" is the folder "--silent"); a later
// value replaces an earlier one; anything else is ignored.
StubOptions parse_stub_options(std::span<const std::string_view> args);

}  // namespace kordel
