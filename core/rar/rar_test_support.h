// Test helpers: copies of the RAR fixtures in a test's own folder, and small file checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/crc32.h"
#include "tests/support/temp_folder.h"

namespace morvek::testing {

inline const std::filesystem::path kRarFixtures = MORVEK_RAR_FIXTURES;

// Copies the fixture `name` into `folder` (created when missing) and returns the copy.
inline std::filesystem::path copy_rar_fixture(const std::filesystem::path& folder,
                                              std::string_view name) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / name;
  write_file(copy, read_file(kRarFixtures / name));
  return copy;
}

inline uint32_t crc_of(std::string_view bytes) {
  return codec::crc32_update(
      0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// A RAR 5 variable-length number: seven bits a byte, low first.
inline std::string rar5_number(uint64_t value) {
  std::string out;
  do {
    const auto low = static_cast<char>(value & 0x7F);
    value >>= 7;
    out.push_back(value != 0 ? static_cast<char>(low | 0x80) : low);
  } while (value != 0);
  return out;
}

// A RAR 5 header: its CRC-32, its size, then `fields` (the header's type onward).
inline std::string rar5_header(const std::string& fields) {
  const std::string covered = rar5_number(fields.size()) + fields;
  const uint32_t crc = crc_of(covered);
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
  return out + covered;
}

// One entry of a hand-made RAR 5 archive: a stored file, or a hard link to the earlier
// entry `link_to` (which carries its target's size and checksum, and no data).
struct Rar5Entry {
  std::string name;
  std::string data;
  std::string link_to;
};

// A RAR 5 archive of `entries`, every file stored as it is: the signature, the main
// header, a header (and the data) for each entry, the end-of-archive header.
inline std::string rar5_archive(const std::vector<Rar5Entry>& entries) {
  constexpr uint64_t kFileHeader = 2, kEndHeader = 5, kMainHeader = 1;
  constexpr uint64_t kHasExtra = 0x01, kHasData = 0x02, kHasCrc = 0x04;
  constexpr uint64_t kRedirection = 5, kHardLink = 4, kUnix = 1;
  std::string out("Rar!\x1A\x07\x01\x00", 8);
  out += rar5_header(rar5_number(kMainHeader) + rar5_number(0) + rar5_number(0));
  for (const Rar5Entry& entry : entries) {
    std::string extra;
    if (!entry.link_to.empty()) {
      const std::string record = rar5_number(kRedirection) + rar5_number(kHardLink) + rar5_number(0) +
                                 rar5_number(entry.link_to.size()) + entry.link_to;
      extra = rar5_number(record.size()) + record;
    }
    const std::string stored = entry.link_to.empty() ? entry.data : "";
    const uint32_t crc = crc_of(entry.data);
    std::string fields = rar5_number(kFileHeader) + rar5_number(kHasData | (extra.empty() ? 0 : kHasExtra));
    if (!extra.empty()) fields += rar5_number(extra.size());
    fields += rar5_number(stored.size()) + rar5_number(kHasCrc) + rar5_number(entry.data.size()) +
              rar5_number(0644);
    for (int i = 0; i < 4; ++i) fields.push_back(static_cast<char>(crc >> (8 * i)));
    // Compression version 0 and method 0 (stored), then the system and the name.
    fields += rar5_number(0) + rar5_number(kUnix) + rar5_number(entry.name.size()) + entry.name + extra;
    out += rar5_header(fields) + stored;
  }
  return out + rar5_header(rar5_number(kEndHeader) + rar5_number(0) + rar5_number(0));
}

// A RAR 1.4 archive of one stored file: the signature "RE~^" with its 7-byte main header,
// then the file's header (no header checksum in this format; the data's 16-bit checksum,
// each byte added and the sum rotated left by one) and its data.
inline std::string rar14_archive(const std::string& name, const std::string& data) {
  const auto le = [](std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  };
  uint16_t checksum = 0;
  for (const char c : data) {
    checksum = static_cast<uint16_t>(checksum + static_cast<uint8_t>(c));
    checksum = static_cast<uint16_t>((checksum << 1) | (checksum >> 15));
  }
  std::string out = "RE~^";
  le(out, 7, 2);  // main header size
  out.push_back(0);  // flags
  le(out, static_cast<uint32_t>(data.size()), 4);  // packed size
  le(out, static_cast<uint32_t>(data.size()), 4);  // unpacked size
  le(out, checksum, 2);
  le(out, static_cast<uint32_t>(21 + name.size()), 2);  // header size
  le(out, 0x5A210000, 4);  // DOS time: 2025-01-01 00:00
  out.push_back(0x20);  // attributes: archive
  out.push_back(0);     // flags
  out.push_back(2);     // version needed
  out.push_back(static_cast<char>(name.size()));
  out.push_back(0);  // method: stored
  return out + name + data;
}

}  // namespace morvek::testing
