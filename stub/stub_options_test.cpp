#include "stub/stub_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace kordel {
namespace {

TEST(StubOptions, ReadsOneLeftToRightPass) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string> dir;
    std::optional<std::string> password;
    bool silent;
    bool help;
    bool dir_named;
    bool notices = false;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {{}, none, none, false, false, false},
      {{"--dir", "/salida"}, "/salida", none, false, false, true},
      {{"-d", "x", "-d", "y"}, "y", none, false, false, true},
      // A value is never an option: the folder is "--silent" and nothing is silent.
      {{"--dir", "--silent"}, "--silent", none, false, false, true},
      // At the end of the line the option has no value and forgets an earlier one.
      {{"--dir", "a", "--dir"}, none, none, false, false, true},
      {{"-p", "clave", "-p"}, none, none, false, false, false},
      // "--dir" taken as the password still means the user named a folder option.
      {{"--password", "--dir"}, none, "--dir", false, false, true},
      {{"-p", "-y"}, none, "-y", false, false, false},
      {{"-y"}, none, none, true, false, false},
      {{"-s", "--silent"}, none, none, true, false, false},
      {{"--SILENT", "-Y", "--Dir", "x", "silent"}, none, none, false, false, false},
      {{"--password", ""}, none, "", false, false, false},
      {{"--help", "--dir", "x"}, none, none, false, true, true},
      {{"-y", "/?"}, none, none, true, true, false},
      {{"--dir", "-h"}, "-h", none, false, false, true},
      // "--avisos" ends the pass like "--help": the first of the two wins.
      {{"-y", "--avisos", "--dir", "x"}, none, none, true, false, true, true},
      {{"--avisos", "-h"}, none, none, false, false, false, true},
      {{"--help", "--avisos"}, none, none, false, true, false, false},
      // As a value it is a folder or a password, and nothing is printed.
      {{"--dir", "--avisos"}, "--avisos", none, false, false, true, false},
      {{"-p", "--avisos", "-y"}, none, "--avisos", true, false, false, false},
      {{"--AVISOS", "-avisos", "avisos", "--avisos=1"}, none, none, false, false, false, false},
  };
  for (const Case& c : cases) {
    const StubOptions options = parse_stub_options(c.args);
    std::string line;
    for (const auto arg : c.args) line += std::string(arg) + " ";
    EXPECT_EQ(options.dir, c.dir) << line;
    EXPECT_EQ(options.password, c.password) << line;
    EXPECT_EQ(options.silent, c.silent) << line;
    EXPECT_EQ(options.help, c.help) << line;
    EXPECT_EQ(options.dir_named, c.dir_named) << line;
    EXPECT_EQ(options.notices, c.notices) << line;
  }
}

}  // namespace
}  // namespace kordel
