#include "core/rar/rar_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvek {
namespace {

TEST(RarEntryName, ConvertsWideNames) {
  struct Case {
    std::wstring wide;
    std::string text;
  };
  const std::vector<Case> cases = {
      {L"dir\\sub\\file.txt", "dir/sub/file.txt"},
      {L"sub/\u00fc\u0235/file.txt", "sub/\xC3\xBC\xC8\xB5/file.txt"},
      // RAR 3 keeps names as UTF-16: a pair of halves is one character.
      {std::wstring{0xD835, 0xDC00, L'.', L't'}, "\xF0\x9D\x90\x80.t"},
      // Already a whole character (RAR 5 names).
      {std::wstring{0x1D400}, "\xF0\x9D\x90\x80"},
      // Halves without their partner, and values past Unicode.
      {std::wstring{0xD835, L'a'}, "\xEF\xBF\xBD" "a"},
      {std::wstring{L'a', 0xDC00}, "a\xEF\xBF\xBD"},
      {std::wstring{0xDC00, 0xD835}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::wstring{static_cast<wchar_t>(0x110000)}, "\xEF\xBF\xBD"},
      // Bytes the library could not convert come back as themselves.
      {std::wstring{L'a', 0xFFFE, 0xE0C3, 0xE0A9}, "a\xC3\xA9"},
      {std::wstring{0xFFFE, 0xE0FF, L'b'}, "\xEF\xBF\xBD" "b"},
      // Without the mark, private-use characters are ordinary ones.
      {std::wstring{0xE0C3}, "\xEE\x83\x83"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rar_entry_name(c.wide), c.text);
  }
}

TEST(RarWidePath, MapsBytesTheLibraryWay) {
  EXPECT_EQ(rar_wide_path("/tmp/caf\xC3\xA9/a.rar"), L"/tmp/caf\u00e9/a.rar");
  EXPECT_EQ(rar_wide_path("/tmp/\xF0\x9D\x90\x80"), (std::wstring{L'/', L't', L'm', L'p', L'/', 0x1D400}));
  // Not UTF-8: one mark, then each stray byte.
  EXPECT_EQ(rar_wide_path("/b\xFF/\xC3"), (std::wstring{L'/', L'b', 0xFFFE, 0xE0FF, L'/', 0xE0C3}));
  // An encoded surrogate is not UTF-8 either.
  EXPECT_EQ(rar_wide_path("\xED\xA0\x80"), (std::wstring{0xFFFE, 0xE0ED, 0xE0A0, 0xE080}));
}

TEST(RarWidePath, RoundTripsThroughTheText) {
  for (const std::string bytes : {"/plain/a.rar", "/caf\xC3\xA9/\xF0\x9D\x90\x80.rar"}) {
    EXPECT_EQ(rar_wide_text(rar_wide_path(bytes)), bytes);
  }
}

}  // namespace
}  // namespace morvek
