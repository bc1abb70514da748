// Treats the input as a self-extractor's own file, as the self-extractor does: reads its
// trailer, and when that announces an archive of a known format, copies the archive out
// of the file and extracts the copy into the sandbox's folder. A trailer the reader
// accepts must also be exactly the one the writer makes for what it says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/common/sfx_trailer.h"
#include "core/read/extract.h"
#include "fuzz/fuzz_sandbox.h"
#include "stub/embedded_copy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& sandbox = morvek::fuzz::FuzzSandbox::instance();
  sandbox.begin_run();
  const auto executable = sandbox.write_input("instalador.exe", {data, size});
  const auto trailer = morvek::read_sfx_trailer(executable);
  if (trailer && *trailer) {
    const morvek::SfxPayload& payload = **trailer;
    if (const auto format = morvek::format_of_sfx_tag(payload.format_tag)) {
      const auto again =
          morvek::encode_sfx_trailer(payload.archive_offset, payload.archive_length, *format);
      if (size < again.size() || !std::equal(again.begin(), again.end(), data + size - again.size())) {
        std::abort();
      }
      auto copy = kordel::EmbeddedCopy::make(executable, payload, "instalador", {});
      if (copy) {
        (void)morvek::extract_archive(copy->path(),
                                      morvek::ExtractMode::extract(sandbox.output_folder()), "");
      }
    }
  }
  sandbox.end_run();
  return 0;
}
