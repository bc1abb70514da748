// compress_7z and 7z extraction from the command line, for bench/sevenzip_bench.sh:
//   sevenzip_bench_driver compress <store|fast|balanced|max> <output.7z> <input>...
//   sevenzip_bench_driver extract <archive.7z> <destination>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/common/format.h"
#include "core/sevenzip/sevenzip_extract.h"
#include "core/write/inputs.h"
#include "core/write/sevenzip_writer.h"

namespace {

int fail(const morvek::ArchiveError& error) {
  std::fprintf(stderr, "%s\n", morvek::error_message(error).c_str());
  return 1;
}

int report(const morvek::OperationStats& stats) {
  std::printf("files=%llu dirs=%llu in=%llu out=%llu skipped=%zu\n",
              static_cast<unsigned long long>(stats.files),
              static_cast<unsigned long long>(stats.dirs),
              static_cast<unsigned long long>(stats.bytes_in),
              static_cast<unsigned long long>(stats.bytes_out), stats.skipped.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "compress") == 0) {
    auto level = morvek::parse_level(argv[2]);
    if (!level) return fail(level.error());
    std::vector<std::filesystem::path> selected(argv + 4, argv + argc);
    auto entries = morvek::collect_inputs(selected);
    if (!entries) return fail(entries.error());
    // Passes an empty string, false and empty options for the remaining parameters, so this
    // benchmark compresses without those extra settings.
    auto stats = morvek::compress_7z(*entries, argv[3], *level, "", false, {});
    return stats ? report(*stats) : fail(stats.error());
  }
  if (argc == 4 && std::strcmp(argv[1], "extract") == 0) {
    // Creates the destination and any missing parents before extracting; an existing folder is
    // fine, and this overload throws rather than returning an error.
    std::filesystem::create_directories(argv[3]);
    auto stats = morvek::sevenzip::extract_7z(argv[2], morvek::ExtractMode::extract(argv[3]), "",
                                              {});
    return stats ? report(*stats) : fail(stats.error());
  }
  // Any other argument shape ends here with status 2, so the bench script can tell a usage mistake
  // from a failed operation (status 1).
  std::fprintf(stderr,
               "usage: %s compress <level> <output.7z> <input>...\n"
               "       %s extract <archive.7z> <destination>\n",
               argv[0], argv[0]);
  return 2;
}
