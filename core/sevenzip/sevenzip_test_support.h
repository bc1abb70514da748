// Helpers of the 7z tests: a small sample tree and a comparison of two trees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/common/progress.h"

namespace morvek::sevenzip::testing {

// Creates `root`/muestra with text, random data, an empty file, an empty folder, nested
// folders and a non-ASCII name. Gives the path of muestra.
std::filesystem::path make_sample_tree(const std::filesystem::path& root);

// "" when both trees hold the same folders and the same files byte for byte; otherwise a
// line naming the first difference.
std::string compare_trees(const std::filesystem::path& expected,
                          const std::filesystem::path& actual);

// The pack streams that an archive's outer header lists: the data's when the header is
// plain (7zz -mhc=off), the packed header's own when it is an encoded header.
struct ListedPack {
  uint64_t offset = 0;  // in the file
  uint64_t size = 0;
  size_t size_at = 0;   // where the size is written, from the header's start
  size_t size_length = 0;
};
struct OuterHeader {
  uint64_t offset = 0;  // in the file
  uint64_t size = 0;
  std::vector<ListedPack> packs;
};
// Fails the calling test (and gives no packs) when the header is neither.
OuterHeader read_outer_header(const std::string& archive);

// `archive` with pack stream `k` of its outer header one byte shorter, its last byte left
// as a gap before what follows (`grow` false), or one byte longer, `added` inserted at its
// end (`grow` true); the header's offset and both CRCs follow. Fails the calling test (and
// gives `archive` as it was) when the new size needs more bytes than the old one.
std::string resize_pack_stream(std::string archive, size_t k, bool grow, char added = 0);

// Records every progress call; answers no from call number `stop_at` on (1-based).
struct Recorder {
  struct Call {
    uint64_t done;
    uint64_t total;
    std::string name;
  };
  std::vector<Call> calls;
  size_t stop_at = SIZE_MAX;
  ProgressFn fn() {
    return [this](uint64_t done, uint64_t total, std::string_view name) {
      calls.push_back({done, total, std::string(name)});
      return calls.size() < stop_at;
    };
  }
};

}  // namespace morvek::sevenzip::testing
