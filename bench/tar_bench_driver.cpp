// compress_tar and tar extraction from the command line, for bench/tar_bench.sh:
//   tar_bench_driver compress <tar|targz|tarbz2|tarxz> <level> <output> <input>...
//   tar_bench_driver extract <archive> <folder>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/common/format.h"
#include "core/common/extract_rules.h"
#include "core/tar/tar_extract.h"
#include "core/write/inputs.h"
#include "core/write/tar_writer.h"
#include "platform/output_file.h"

namespace {

int fail(const morvek::ArchiveError& error) {
  std::fprintf(stderr, "%s\n", morvek::error_message(error).c_str());
  return 1;
}

void print(const morvek::OperationStats& stats) {
  std::printf("files=%llu dirs=%llu in=%llu out=%llu skipped=%zu\n",
              static_cast<unsigned long long>(stats.files), static_cast<unsigned long long>(stats.dirs),
              static_cast<unsigned long long>(stats.bytes_in),
              static_cast<unsigned long long>(stats.bytes_out), stats.skipped.size());
}

// Runs the compress command: argv[2] is the format, argv[3] the level, argv[4] the output and
// argv[5] onward the inputs. The format decides which stream codec wraps the tar data. The first
// parse or collection failure ends with status 1.
int compress(int argc, char** argv) {
  auto format = morvek::parse_format(argv[2]);
  if (!format) return fail(format.error());
  auto level = morvek::parse_level(argv[3]);
  if (!level) return fail(level.error());
  std::vector<std::filesystem::path> selected(argv + 5, argv + argc);
  auto entries = morvek::collect_inputs(selected);
  if (!entries) return fail(entries.error());
  auto stats = morvek::compress_tar(*entries, argv[4], morvek::stream_codec(*format), *level, {});
  if (!stats) return fail(stats.error());
  print(*stats);
  return 0;
}

// argv[2] is the archive and argv[3] the folder. The folder is created first, and a failure to
// create it is reported like an extraction failure.
int extract(char** argv) {
  const std::filesystem::path folder = argv[3];
  if (auto made = morvek::platform::create_folders(folder); !made) return fail(made.error());
  auto stats = morvek::extract_tar(argv[2], morvek::ExtractMode::extract(folder), {}, {});
  if (!stats) return fail(stats.error());
  print(*stats);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no arguments the command is empty, so it matches neither branch below and the usage text
  // is printed.
  const std::string_view command = argc > 1 ? argv[1] : "";
  // Requiring six arguments guarantees at least one input after format, level and output.
  if (command == "compress" && argc >= 6) return compress(argc, argv);
  if (command == "extract" && argc == 4) return extract(argv);
  std::fprintf(stderr,
               "usage: %s compress <tar|targz|tarbz2|tarxz> <level> <output> <input>...\n"
               "       %s extract <archive> <folder>\n",
               argv[0], argv[0]);
  return 2;
}
