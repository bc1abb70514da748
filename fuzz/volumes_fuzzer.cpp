// Joins a volume set and lists the joined archive. The first byte gives the number of
// volumes (1 to 4) and whether volume 2 is left out (a gap); the second the archive's
// format (zip, 7z, tar); the rest is the archive, cut into equal slices.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/volumes.h"
#include "core/read/extract.h"
#include "fuzz/fuzz_sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t count = 1 + data[0] % 4;
  const bool gap = (data[0] & 0x80) != 0 && count > 2;
  static constexpr const char* kNames[] = {"fuzz.zip", "fuzz.7z", "fuzz.tar"};
  const std::string base = kNames[data[1] % 3];
  data += 2;
  size -= 2;

  auto& sandbox = morvek::fuzz::FuzzSandbox::instance();
  sandbox.begin_run();
  const size_t slice = (size + count - 1) / count;
  std::filesystem::path first;
  for (size_t k = 1; k <= count; ++k) {
    const size_t start = std::min(size, (k - 1) * slice);
    const size_t length = std::min(size - start, slice);
    if (gap && k == 2) continue;
    const auto name = morvek::volume_path(base, k, 3).string();
    const auto path = sandbox.write_input(name, {data + start, length});
    if (k == 1) first = path;
  }
  (void)morvek::list_entries(first);
  sandbox.end_run();
  return 0;
}
