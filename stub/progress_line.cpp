/*
 * Formats and prints the self-extractor's progress line. report works out a whole percentage and
 * prints only when it changes. Printing stops after the first failed write, which write_flushed
 * turns into an errno.
 */
#include "stub/progress_line.h"

#include <cerrno>

#include "platform/path_text.h"

namespace kordel {
namespace {

constexpr size_t kNameCharacters = 50;
constexpr size_t kNameColumns = 52;

// Bytes of the form 10xxxxxx continue a UTF-8 character; any other byte starts one.
bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

}  // namespace

std::string ProgressLine::format(uint64_t percent, std::string_view name) {
  std::string line = "\r";
  const std::string number = std::to_string(percent);
  if (number.size() < 3) line.append(3 - number.size(), ' ');
  line += number;
  line += "%  ";
  const std::string text = morvek::platform::to_valid_utf8(name);
  size_t characters = 0;
  size_t end = 0;
  // Stops at the 51st starting byte, so `end` covers 50 whole characters with their continuation
  // bytes.
  for (; end < text.size(); ++end) {
    if (!starts_character(text[end])) continue;
    if (characters == kNameCharacters) break;
    ++characters;
  }
  line.append(text, 0, end);
  // At most 50 characters are kept, so at least two blanks always follow.
  line.append(kNameColumns - characters, ' ');
  return line;
}

void ProgressLine::report(uint64_t done, uint64_t total, std::string_view current) {
  // In 128 bits, so that no count can wrap the product.
  const uint64_t percent =
      total == 0 ? 0
                 : static_cast<uint64_t>(static_cast<unsigned __int128>(done) * 100 / total);
  // last_percent_ starts at the largest value, which no percentage reaches, so the first report
  // prints.
  if (write_error_ != 0 || percent == last_percent_) return;
  last_percent_ = percent;
  write_error_ = write_flushed(out_, format(percent, current));
}

int write_flushed(std::FILE* out, std::string_view text) {
  // Cleared so that an earlier, unrelated errno is not returned. EIO covers a failure that sets no
  // errno.
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), out);
  if (std::fflush(out) == 0 && !std::ferror(out)) return 0;
  return errno != 0 ? errno : EIO;
}

}  // namespace kordel
