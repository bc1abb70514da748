/*
 * Yields an embedded file's plain content, Brotli-decoding it when flagged, and looks a file up by
 * key in a linear scan.
 */
#include "app/embedded_file.h"

#include <brotli/decode.h>

namespace morvek::app {

std::optional<std::string> plain_content(const EmbeddedFile& file) {
  if (!file.compressed) {
    return std::string(reinterpret_cast<const char*>(file.data.data()), file.data.size());
  }
  // Sized to the recorded plain size: longer output fails the decode, and shorter output fails the
  // size check below.
  std::string out(file.plain_size, '\0');
  size_t size = out.size();
  if (BrotliDecoderDecompress(file.data.size(), file.data.data(), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.plain_size) {
    return std::nullopt;
  }
  return out;
}

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view key) {
  for (const EmbeddedFile& file : files) {
    if (file.key == key) return &file;
  }
  return nullptr;
}

}  // namespace morvek::app
