/*
 * Supports 7z tests. It builds a sample directory tree, compares two trees by path and content,
 * and edits archives held in memory. read_outer_header finds the header through the signature
 * header and lists each pack stream, including where its size is encoded inside the header.
 * resize_pack_stream rewrites one such size in place and recomputes the header and signature CRCs.
 * Malformed input is reported with ADD_FAILURE, and an empty or unchanged result is returned.
 */
#include "core/sevenzip/sevenzip_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "core/codec/crc32.h"
#include "core/sevenzip/sevenzip_format.h"
#include "tests/support/temp_folder.h"

namespace morvek::sevenzip::testing {

namespace fs = std::filesystem;
using morvek::testing::random_bytes;
using morvek::testing::read_file;
using morvek::testing::write_file;

fs::path make_sample_tree(const fs::path& root) {
  const fs::path top = root / "muestra";
  std::string text;
  // Appends numbered lines until the text reaches 200000 bytes, giving a large, repetitive file.
  for (int i = 0; text.size() < 200000; ++i) {
    text += "línea " + std::to_string(i) + " del archivo de muestra, con datos repetidos\n";
  }
  write_file(top / "texto.txt", text);
  write_file(top / "azar.bin", random_bytes(70000, 3));
  // With the empty directory below, this covers entries without data, a deep path and non-ASCII
  // names.
  write_file(top / "vacío.txt", "");
  write_file(top / "sub" / "profundo" / "ñandú.md", "# ñandú\n");
  fs::create_directories(top / "sub" / "vacía");
  return top;
}

namespace {

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> items;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(item.path(), root).generic_string();
    // Files get a leading "=" so that no file's content, even an empty one, can equal the
    // directory marker.
    items[relative] = item.is_directory() ? std::string("<carpeta>") : "=" + read_file(item.path());
  }
  return items;
}

}  // namespace

// Returns the first difference as "missing: ", "different: " or "extra: " plus the path, or an
// empty string when the trees match; missing and changed paths are checked before extra ones.
std::string compare_trees(const fs::path& expected, const fs::path& actual) {
  const auto want = snapshot(expected);
  const auto got = snapshot(actual);
  for (const auto& [name, content] : want) {
    auto found = got.find(name);
    if (found == got.end()) return "missing: " + name;
    if (found->second != content) return "different: " + name;
  }
  for (const auto& [name, content] : got) {
    if (!want.contains(name)) return "extra: " + name;
  }
  return "";
}

namespace {

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

uint64_t uint64_at(const std::string& data, size_t at) {
  uint64_t value = 0;
  // Reads eight bytes little-endian, from the highest address down, shifting each earlier byte in
  // below the ones already read.
  for (size_t i = 8; i-- > 0;) value = value << 8 | static_cast<uint8_t>(data[at + i]);
  return value;
}

void put_le(std::string& data, size_t at, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) data[at + i] = static_cast<char>(value >> (8 * i));
}

}  // namespace

OuterHeader read_outer_header(const std::string& archive) {
  OuterHeader outer;
  if (archive.size() < kSignatureHeaderSize) {
    ADD_FAILURE() << "no 7z archive";
    return {};
  }
  // The field at byte 12 is taken as the header offset past the signature header, and the one at
  // byte 20 as the header's size.
  outer.offset = kSignatureHeaderSize + uint64_at(archive, 12);
  outer.size = uint64_at(archive, 20);
  if (outer.offset > archive.size() || outer.size > archive.size() - outer.offset) {
    ADD_FAILURE() << "header past the end of the archive";
    return {};
  }
  const auto header = bytes_of(archive).subspan(outer.offset, outer.size);
  // A plain header starts with its main streams; an encoded one is a streams record.
  ByteCursor cursor(header);
  const auto first = cursor.byte();
  // The second byte is read only when the first matches, so an encoded header reaches the shared
  // check one byte earlier.
  const bool plain = first == 0x01 && cursor.byte() == 0x04;
  if ((!plain && first != 0x17) || cursor.byte() != 0x06) {
    ADD_FAILURE() << "neither a plain header with its streams first nor an encoded one";
    return {};
  }
  const auto pack_pos = cursor.number();
  const auto count = cursor.number();
  if (!pack_pos || !count || cursor.byte() != 0x09) {
    ADD_FAILURE() << "no pack sizes where expected";
    return {};
  }
  uint64_t offset = kSignatureHeaderSize + *pack_pos;
  for (uint64_t k = 0; k < *count; ++k) {
    // `at` is where this size number starts in the header, and the cursor's advance over it gives
    // its encoded length, which resize_pack_stream needs in order to overwrite it.
    const size_t at = header.size() - cursor.remaining();
    const auto size = cursor.number();
    if (!size) {
      ADD_FAILURE() << "pack size cut short";
      return {};
    }
    outer.packs.push_back({offset, *size, at, header.size() - cursor.remaining() - at});
    offset += *size;
  }
  return outer;
}

std::string resize_pack_stream(std::string archive, size_t k, bool grow, char added) {
  const OuterHeader outer = read_outer_header(archive);
  if (k >= outer.packs.size()) {
    ADD_FAILURE() << "no pack stream " << k;
    return archive;
  }
  const ListedPack& pack = outer.packs[k];
  ByteSink size;
  size.number(grow ? pack.size + 1 : pack.size - 1);
  // The new size must encode to the same number of bytes, so the header keeps its length and
  // nothing after the number moves.
  if (size.data().size() != pack.size_length) {
    ADD_FAILURE() << "the new size of pack stream " << k << " needs another length";
    return archive;
  }
  std::memcpy(archive.data() + outer.offset + pack.size_at, size.data().data(), pack.size_length);
  uint64_t header_offset = outer.offset;
  if (grow) {
    // The inserted byte follows the pack and shifts everything after it, including the header, by
    // one, so the header offset field is rewritten.
    archive.insert(archive.begin() + static_cast<std::ptrdiff_t>(pack.offset + pack.size), added);
    ++header_offset;
    put_le(archive, 12, header_offset - kSignatureHeaderSize, 8);
  }
  const auto header = bytes_of(archive).subspan(header_offset, outer.size);
  // The header CRC is written first because the signature CRC covers bytes 12 to 31, which include
  // it.
  put_le(archive, 28, codec::crc32_update(0, header), 4);
  put_le(archive, 8, codec::crc32_update(0, bytes_of(archive).subspan(12, 20)), 4);
  return archive;
}

}  // namespace morvek::sevenzip::testing
