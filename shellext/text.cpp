/*
 * Converts text between UTF-8 and UTF-16 and reads the interface language from the environment.
 * to_utf16 decodes one UTF-8 sequence at a time into a code point, puts U+FFFD in place of each
 * bad one, and append_utf16 encodes the result. to_utf8_strict joins surrogate pairs, refuses any
 * unpaired half, and append_utf8 encodes. No state is kept between calls.
 */
#include "shellext/text.h"

#include <cstdint>
#include <cstdlib>

namespace shellext {
namespace {

// From 0x10000 up, the point is split into a surrogate pair. For example, U+1F600 less 0x10000 is
// 0xF600, which gives 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Callers pass only points up to 0x10FFFF that are not surrogates. For example, U+00F1 becomes
// 0xC3 (0xC0|3) and 0xB1 (0x80|0x31).
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::u16string to_utf16(std::string_view bytes) {
  std::u16string out;
  // Each UTF-16 unit needs at least one input byte, so the byte count is an upper bound.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t min = 0;
    // Leads 0xC0 and 0xC1 could only start overlong forms, and leads from 0xF5 would pass
    // U+10FFFF. These leads, like stray continuation bytes, leave length at 0.
    if (lead < 0x80) {
      length = 1, c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, c = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, c = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, c = lead & 0x07, min = 0x10000;
    }
    // A bad lead byte, or a sequence cut short, overlong, a surrogate or past U+10FFFF:
    // one replacement for the bytes read so far.
    std::size_t used = 1;
    bool valid = length != 0;
    // A byte that is not a continuation stops the loop before it is counted, so it is read again
    // as the next lead. For example, "\xC3A" yields U+FFFD and then 'A'.
    for (; valid && used < length; ++used) {
      if (i + used >= bytes.size()) {
        valid = false;
        break;
      }
      const auto next = static_cast<std::uint8_t>(bytes[i + used]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      c = (c << 6) | (next & 0x3F);
    }
    // An overlong form such as E0 80 80 decodes to 0, below min 0x800. An encoded surrogate such
    // as ED A0 80 gives 0xD800. Either way, all of its bytes become a single U+FFFD.
    if (valid && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
    append_utf16(out, valid ? c : U'\uFFFD');
    i += used;
  }
  return out;
}

std::optional<std::string> to_utf8_strict(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A low half with no high half before it.
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      // ++i consumes the low half, so the loop skips it.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    append_utf8(out, c);
  }
  return out;
}

bool ui_language_is_spanish() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const std::string_view locale(value);
    // "es_ES.UTF-8" and a bare "es" both give "es". Only the first set variable is consulted, even
    // when it names another language.
    return locale.substr(0, locale.find_first_of("_.@")) == "es";
  }
  return false;
}

}  // namespace shellext
