/*
 * Checks and repairs UTF-8 through valid_sequence(), which to_valid_utf8() and is_valid_utf8()
 * call at each position. Also splits POSIX paths into component ranges that file_name() and
 * parent_folder() read back from the original string.
 */
#include "platform/path_text.h"

#include <cstdint>
#include <vector>

namespace morvek::platform {
namespace {

// The replacement sequence, appended once for each invalid subpart.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `i`, or 0 when it is invalid; in that
// case `bad_length` gets the length of the maximal invalid subpart (at least 1).
size_t valid_sequence(std::string_view s, size_t i, size_t& bad_length) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i);
  bad_length = 1;
  if (lead < 0x80) return 1;
  size_t need;
  uint8_t low = 0x80, high = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads start at C2; leads from
  // 80 to BF, and from F5 up, are never valid.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // Second-byte limits: E0 needs at least A0 (no overlong form), ED at most 9F (no surrogates),
    // F0 at least 90, and F4 at most 8F (nothing past U+10FFFF).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the input is invalid.
    if (i + k >= s.size()) return 0;
    const uint8_t b = byte(i + k);
    if (b < low || b > high) return 0;
    low = 0x80;
    high = 0xBF;
    // bad_length counts the lead plus each accepted continuation byte. For E2 82 followed by 'A'
    // it is 2, so one replacement covers both bytes and 'A' is read again.
    bad_length = k + 1;
  }
  return need + 1;
}

struct Component {
  size_t begin;
  size_t end;
};

// The components of a POSIX path, "." components dropped, plus whether it is absolute.
std::vector<Component> components(std::string_view s, bool& absolute) {
  std::vector<Component> parts;
  absolute = !s.empty() && s.front() == '/';
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    const size_t begin = i;
    while (i < s.size() && s[i] != '/') ++i;
    // "a//./b/" gives the components a and b: empty runs between separators and "." are dropped,
    // while ".." is kept.
    if (i > begin && s.substr(begin, i - begin) != ".") parts.push_back({begin, i});
  }
  return parts;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 1;
    const size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
      out += kReplacement;
      // Skipping the whole invalid subpart gives one replacement per subpart, not one per byte.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 1;
    const size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string path_text(const std::filesystem::path& path) {
  return to_valid_utf8(path.native());
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::filesystem::path> file_name(const std::filesystem::path& path) {
  const std::string& s = path.native();
  bool absolute = false;
  const auto parts = components(s, absolute);
  if (parts.empty()) return std::nullopt;
  const std::string_view last = std::string_view(s).substr(parts.back().begin,
                                                           parts.back().end - parts.back().begin);
  // A path ending in "..", such as "a/..", has no name of its own.
  if (last == "..") return std::nullopt;
  return std::filesystem::path(std::string(last));
}

std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
  const std::string& s = path.native();
  bool absolute = false;
  const auto parts = components(s, absolute);
  if (parts.empty()) return std::nullopt;
  // With two or more components the result keeps the text as written, so "/a//b/" gives "/a".
  if (parts.size() == 1) {
    return absolute ? std::filesystem::path("/") : std::filesystem::path();
  }
  // Everything up to the end of the next-to-last component, as written.
  return std::filesystem::path(s.substr(0, parts[parts.size() - 2].end));
}

}  // namespace morvek::platform
