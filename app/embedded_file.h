// Files compiled into the program: the page files and the scripts the shell injects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvek::app {

struct EmbeddedFile {
  std::string_view key;           // "/index.html"
  std::string_view content_type;  // from the file's extension
  std::span<const uint8_t> data;  // as stored: Brotli-compressed when `compressed`
  size_t plain_size;
  bool compressed;
  std::string_view digest;  // "'sha256-…'" of the plain content, as a policy source
};

// The file's content; none when compressed data does not decode to its recorded size.
std::optional<std::string> plain_content(const EmbeddedFile& file);

// The file under `key`, or null.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view key);

}  // namespace morvek::app
