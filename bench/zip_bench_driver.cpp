// compress_zip from the command line, for bench/zip_bench.sh:
//   zip_bench_driver <store|fast|balanced|max> <output.zip> <input>...
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/common/format.h"
#include "core/write/inputs.h"
#include "core/write/zip_writer.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <level> <output.zip> <input>...\n", argv[0]);
    return 2;
  }
  auto level = morvek::parse_level(argv[1]);
  if (!level) {
    std::fprintf(stderr, "%s\n", morvek::error_message(level.error()).c_str());
    return 2;
  }
  std::vector<std::filesystem::path> selected(argv + 3, argv + argc);
  auto entries = morvek::collect_inputs(selected);
  if (!entries) {
    std::fprintf(stderr, "%s\n", morvek::error_message(entries.error()).c_str());
    return 1;
  }
  auto stats = morvek::compress_zip(*entries, argv[2], *level, std::nullopt, {});
  if (!stats) {
    std::fprintf(stderr, "%s\n", morvek::error_message(stats.error()).c_str());
    return 1;
  }
  std::printf("files=%llu dirs=%llu in=%llu out=%llu skipped=%zu\n",
              static_cast<unsigned long long>(stats->files), static_cast<unsigned long long>(stats->dirs),
              static_cast<unsigned long long>(stats->bytes_in),
              static_cast<unsigned long long>(stats->bytes_out), stats->skipped.size());
  return 0;
}
