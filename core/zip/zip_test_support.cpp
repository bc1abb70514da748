/*
 * Test helpers over ZipArchive: one reads a whole entry into a string chunk by chunk, and the
 * other returns the first entry whose name matches exactly.
 */
#include "core/zip/zip_test_support.h"

#include <array>

namespace morvek::zip::testing {

Result<std::string> read_entry(const ZipArchive& archive, size_t index,
                               std::optional<std::string_view> password) {
  MORVEK_ASSIGN_OR_RETURN(auto reader, archive.open_entry(index, password));
  std::string out;
  std::array<uint8_t, 65536> buffer;
  for (;;) {
    MORVEK_ASSIGN_OR_RETURN(const size_t n, reader->read(buffer));
    // A zero-byte read ends the entry; a failed read returns its error instead.
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
}

std::optional<size_t> find_entry(const ZipArchive& archive, std::string_view name) {
  for (size_t i = 0; i < archive.size(); ++i) {
    if (archive.entry(i).name == name) return i;
  }
  return std::nullopt;
}

}  // namespace morvek::zip::testing
