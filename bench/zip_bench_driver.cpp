// compress_zip from the command line, for bench/zip_bench.sh and bench/zip_aes_bench.sh:
//   zip_bench_driver [--password=<text>] <store|fast|balanced|max> <output.zip> <input>...
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/format.h"
#include "core/write/inputs.h"
#include "core/write/zip_writer.h"

int main(int argc, char** argv) {
  std::optional<std::string> password;
  constexpr std::string_view kPasswordOption = "--password=";
  // The option is recognised only as the very first argument. Shifting argc and argv drops it, so
  // the positional arguments keep the same indices with or without a password: for "--password=x
  // fast out.zip a", argv[1] becomes "fast".
  if (argc > 1 && std::string_view(argv[1]).starts_with(kPasswordOption)) {
    password = std::string(std::string_view(argv[1]).substr(kPasswordOption.size()));
    --argc;
    ++argv;
  }
  // After the optional shift, a level, an output and at least one input are needed.
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s [--password=<text>] <level> <output.zip> <input>...\n", argv[0]);
    return 2;
  }
  auto level = morvek::parse_level(argv[1]);
  // A bad level counts as a usage mistake (status 2), while failures in collecting inputs or
  // compressing give status 1.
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
  // Without the option, `password` is empty and passed on as such, so the archive is written
  // unencrypted by this tool's choice of arguments.
  auto stats = morvek::compress_zip(*entries, argv[2], *level, password, {});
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
