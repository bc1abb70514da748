/*
 * Table-driven tests for reading command arguments. They check each kind's accepted values and
 * exact error text, values coming out typed, and that the first failing spec is reported. They
 * also cover non-object arguments counting as empty, negative zero reading as 0, the first path
 * holding a NUL being reported, and which texts are blank.
 */
#include "app/command_args.h"

#include <gtest/gtest.h>

namespace morvek::app {
namespace {

// One read of a single argument "x" under one kind.
struct KindCase {
  ArgKind kind;
  const char* args;            // the call's JSON object
  const char* error;           // expected error text; nullptr when it reads
};

// Reads one spec "x" for command "cmd" and returns the error, or empty text on success, so a
// readable case expects "".
std::string error_of(ArgKind kind, const char* args) {
  const ArgSpec spec{"x", kind};
  auto read = read_arguments("cmd", std::span(&spec, 1), Json::parse(args));
  return read ? std::string() : read.error();
}

TEST(ReadArguments, EveryKindAndItsErrorText) {
  const std::string prefix = "invalid args `x` for command `cmd`: ";
  // Null under a required kind reports a type error, not a missing key, and "X" does not match
  // "x". 18446744073709551616 is one past the largest value.
  const std::vector<KindCase> cases = {
      {ArgKind::Text, R"({"x":"a"})", nullptr},
      {ArgKind::Text, R"({})", "missing required key `x`"},
      {ArgKind::Text, R"({"x":null})", "invalid type: null, expected a string"},
      {ArgKind::Text, R"({"x":5})", "invalid type: an integer, expected a string"},
      {ArgKind::Text, R"({"X":"a"})", "missing required key `x`"},
      {ArgKind::OptionalText, R"({})", nullptr},
      {ArgKind::OptionalText, R"({"x":null})", nullptr},
      {ArgKind::OptionalText, R"({"x":true})", "invalid type: a boolean, expected a string"},
      {ArgKind::TextList, R"({"x":[]})", nullptr},
      {ArgKind::TextList, R"({"x":["a","b"]})", nullptr},
      {ArgKind::TextList, R"({})", "missing required key `x`"},
      {ArgKind::TextList, R"({"x":null})", "invalid type: null, expected an array of strings"},
      {ArgKind::TextList, R"({"x":"a"})", "invalid type: a string, expected an array of strings"},
      {ArgKind::TextList, R"({"x":["a",1]})", "item 1: invalid type: an integer, expected a string"},
      {ArgKind::OptionalBool, R"({"x":false})", nullptr},
      {ArgKind::OptionalBool, R"({"x":null})", nullptr},
      {ArgKind::OptionalBool, R"({"x":"true"})", "invalid type: a string, expected a boolean"},
      {ArgKind::OptionalU64, R"({"x":0})", nullptr},
      {ArgKind::OptionalU64, R"({"x":18446744073709551615})", nullptr},
      {ArgKind::OptionalU64, R"({"x":null})", nullptr},
      {ArgKind::OptionalU64, R"({"x":-0})", nullptr},  // the integer 0
      {ArgKind::OptionalU64, R"({"x":-1})",
       "invalid value: -1, expected an integer from 0 to 18446744073709551615"},
      {ArgKind::OptionalU64, R"({"x":1.5})",
       "invalid value: 1.5, expected an integer from 0 to 18446744073709551615"},
      {ArgKind::OptionalU64, R"({"x":18446744073709551616})",
       "invalid value: 1.8446744073709552e+19, expected an integer from 0 to "
       "18446744073709551615"},
      {ArgKind::OptionalU64, R"({"x":"5"})",
       "invalid type: a string, expected an unsigned 64-bit integer"},
  };
  // Every expected error gets the same prefix naming key and command.
  for (const KindCase& c : cases) {
    // Prints the kind's number and the arguments so a failing case can be found.
    EXPECT_EQ(error_of(c.kind, c.args), c.error ? prefix + c.error : "")
        << "kind " << static_cast<int>(c.kind) << " with " << c.args;
  }
}

TEST(ReadArguments, ValuesComeOutTyped) {
  const std::vector<ArgSpec> specs = {{"t", ArgKind::Text},         {"o", ArgKind::OptionalText},
                                      {"l", ArgKind::TextList},     {"b", ArgKind::OptionalBool},
                                      {"n", ArgKind::OptionalU64},  {"m", ArgKind::OptionalU64}};
  // "extra" has no spec and is ignored; "m" is missing and reads as none; "n" is the largest
  // value, 2^64 - 1.
  auto read = read_arguments(
      "cmd", specs,
      Json::parse(R"({"t":"a","o":null,"l":["x","y"],"b":true,"n":18446744073709551615,"extra":1})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->text("t"), "a");
  EXPECT_EQ(read->optional_text("o"), std::nullopt);
  EXPECT_EQ(read->text_list("l"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(read->optional_bool("b"), true);
  EXPECT_EQ(read->optional_u64("n"), UINT64_MAX);
  EXPECT_EQ(read->optional_u64("m"), std::nullopt);
}

TEST(ReadArguments, FirstUnreadableArgumentWinsAndNonObjectsAreEmpty) {
  const std::vector<ArgSpec> specs = {{"a", ArgKind::Text}, {"b", ArgKind::Text}};
  // "b" is wrong too (1 is not a string), but "a" comes first among the specs and is the only one
  // reported.
  auto read = read_arguments("cmd", specs, Json::parse(R"({"b":1})"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid args `a` for command `cmd`: missing required key `a`");

  const ArgSpec optional{"o", ArgKind::OptionalText};
  // A null and an array are not objects, so both read as empty, which an optional key accepts.
  EXPECT_TRUE(read_arguments("cmd", std::span(&optional, 1), Json()));
  EXPECT_TRUE(read_arguments("cmd", std::span(&optional, 1), Json::array()));
}

TEST(ReadArguments, NegativeZeroIsZero) {
  const ArgSpec spec{"n", ArgKind::OptionalU64};
  auto read = read_arguments("cmd", std::span(&spec, 1), Json::parse(R"({"n":-0})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->optional_u64("n"), 0u);
}

TEST(ReadArguments, FirstPathHoldingANulIsReported) {
  const std::vector<ArgSpec> specs = {{"t", ArgKind::Text},
                                      {"a", ArgKind::Text, true},
                                      {"o", ArgKind::OptionalText, true},
                                      {"l", ArgKind::TextList, true}};
  // Built with an explicit length: from a plain literal the string would stop at the NUL.
  const std::string nul_text("b\0c", 3);
  struct Case {
    Json args;
    std::optional<std::string> unusable;
  };
  // "t" names no path, so its NUL is ignored. A null "o" is absent and skipped. Within a list, the
  // first item with a NUL wins. "o" precedes "l" in the specs, so its text wins in the last case.
  const std::vector<Case> cases = {
      {{{"t", "x"}, {"a", "a"}, {"l", {"x", "y"}}}, std::nullopt},
      // A text that names no path may hold anything.
      {{{"t", nul_text}, {"a", "a"}, {"l", Json::array()}}, std::nullopt},
      {{{"t", "x"}, {"a", nul_text}, {"l", Json::array()}}, nul_text},
      {{{"t", "x"}, {"a", "a"}, {"o", nullptr}, {"l", {"x", nul_text, "z\0"}}}, nul_text},
      {{{"t", "x"}, {"a", "a"}, {"o", std::string("o\0", 2)}, {"l", {nul_text}}},
       std::string("o\0", 2)},
  };
  for (const Case& c : cases) {
    auto read = read_arguments("cmd", specs, c.args);
    ASSERT_TRUE(read) << read.error();
    // unusable_path keeps the whole text, NUL included, so the expected strings carry it too.
    EXPECT_EQ(read->unusable_path(), c.unusable) << c.args;
  }
}

TEST(IsBlank, OnlyUnicodeWhiteSpaceIsBlank) {
  struct Case {
    std::string_view text;
    bool blank;
  };
  // U+00A0, U+3000 and U+2028 are White_Space. U+200B and a NUL are not, and neither is a lone
  // 0xA0 byte, which is not valid UTF-8.
  const std::vector<Case> cases = {
      {"", true},
      {" \t\r\n", true},
      {"\u00A0\u3000\u2028 ", true},
      {" a ", false},
      {"\u200B", false},  // zero width space is not white space
      {"\xA0", false},    // a lone byte, not U+00A0
      {std::string_view("\0", 1), false},
  };
  // The text is printed so a failing case shows which one.
  for (const Case& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
}

}  // namespace
}  // namespace morvek::app
