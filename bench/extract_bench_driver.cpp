// Extraction and testing from the command line, for the extraction benchmarks:
//   extract_bench_driver extract <archive> <folder> [password]
//   extract_bench_driver test <archive> [password]
#include <cstdio>
#include <string_view>

#include "core/read/extract.h"

// Runs one extraction or test through extract_archive and prints the file count and bytes written.
// The password's position depends on the command: argv[4] for extract and argv[3] for test, so
// `test a.zip pw` has argc 4 and uses pw. Without a password, an empty one is passed. Exit code 2
// means wrong arguments, 1 an error printed to stderr, and 0 success.
int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  const bool extract = command == "extract" && (argc == 4 || argc == 5);
  const bool test = command == "test" && (argc == 3 || argc == 4);
  if (!extract && !test) {
    std::fprintf(stderr, "usage: %s extract <archive> <folder> [password] | test <archive> [password]\n",
                 argv[0]);
    return 2;
  }
  const int password_at = extract ? 4 : 3;
  const std::string_view password = argc > password_at ? argv[password_at] : "";
  const auto mode = extract ? morvek::ExtractMode::extract(argv[3]) : morvek::ExtractMode::test();
  const auto stats = morvek::extract_archive(argv[2], mode, password);
  if (!stats) {
    std::fprintf(stderr, "%s\n", morvek::error_message(stats.error()).c_str());
    return 1;
  }
  std::printf("%llu files, %llu bytes\n", static_cast<unsigned long long>(stats->files),
              static_cast<unsigned long long>(stats->bytes_out));
  return 0;
}
