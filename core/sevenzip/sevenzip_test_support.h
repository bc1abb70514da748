// Helpers of the 7z tests: a small sample tree and a comparison of two trees.
#pragma once

#include <cstdint>
#include <filesystem>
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
