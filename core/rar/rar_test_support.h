// Test helpers: copies of the RAR fixtures in a test's own folder, and small file checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace morvek::testing
