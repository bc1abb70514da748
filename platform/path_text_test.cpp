/*
 * Checks the path-text helpers against tables of cases. It covers repair of invalid UTF-8, UTF-8
 * encoding of single code points, ASCII-only lowercasing, and the component-based file_name and
 * parent_folder. The last two answer nullopt when a path has no usable last component. Each table
 * loop streams the offending input into its failure message, so one failing case names itself.
 */
#include "platform/path_text.h"

#include <gtest/gtest.h>

namespace morvek::platform {
namespace {

TEST(ToValidUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // Each maximal invalid stretch becomes one three-byte replacement sequence. A truncated but
  // well-begun sequence such as E2 82 counts as one stretch. Bytes that can never begin a valid
  // sequence, as in the overlong C0 AF or the surrogate ED A0 80, are replaced one by one.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xC3\xB1o", "a\xC3\xB1o"},                    // valid two-byte sequence
      {"\xF0\x9F\x93\xA6", "\xF0\x9F\x93\xA6"},        // valid four-byte sequence
      {"a\x80" "b", "a\xEF\xBF\xBD" "b"},              // lone continuation byte
      {"\xE2\x82", "\xEF\xBF\xBD"},                    // truncated sequence: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong: both bytes invalid
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // beyond U+10FFFF
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.input), c.expected) << "input of " << c.input.size() << " bytes";
    // Validity must agree with repair: an input is valid exactly when repairing it changes
    // nothing.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(AppendUtf8, EncodesEachLength) {
  std::string out;
  for (char32_t c : {U'a', U'\u00F1', U'\u20AC', U'\U0001F4E6'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xC3\xB1\xE2\x82\xAC\xF0\x9F\x93\xA6");
}

TEST(AsciiLower, LeavesNonAsciiAlone) {
  EXPECT_EQ(ascii_lower("Copia.TAR.GZ"), "copia.tar.gz");
  EXPECT_EQ(ascii_lower("R\xC3\x81PIDO"), "r\xC3\x81pido");  // Á stays
}

TEST(FileName, FollowsComponentsNotCharacters) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> expected;
  };
  // Trailing slashes and '.' components are skipped, so "a//b//" gives "b". A path that ends in
  // ".." or holds no name at all gives nullopt.
  const Case cases[] = {
      {"/a/b.txt", "b.txt"}, {"dir/", "dir"},    {"a/.", "a"},       {"a//b//", "b"},
      {"b", "b"},            {"/", std::nullopt}, {"", std::nullopt}, {".", std::nullopt},
      {"a/..", std::nullopt}, {"..", std::nullopt}, {"/a/./", "a"},  {".profile", ".profile"},
  };
  for (const auto& c : cases) {
    const auto got = file_name(std::filesystem::path(std::string(c.path)));
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->native(), *c.expected) << c.path;
    }
  }
}

TEST(ParentFolder, IsTheFolderHoldingTheLastComponent) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> expected;
  };
  // A single relative name has the empty path as its parent, not nullopt; only a root or an empty
  // path has none.
  const Case cases[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"}, {"a", ""},          {"a/b/.", "a"},
      {"/", std::nullopt},            {"", std::nullopt}, {"x/y/z", "x/y"},
  };
  for (const auto& c : cases) {
    const auto got = parent_folder(std::filesystem::path(std::string(c.path)));
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->native(), *c.expected) << c.path;
    }
  }
}

TEST(PathText, ReplacesInvalidBytesOfAPath) {
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/a\xFF.txt")), "/tmp/a\xEF\xBF\xBD.txt");
}

}  // namespace
}  // namespace morvek::platform
