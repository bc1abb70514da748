// Lists or extracts one archive through the entry point the backend calls. Built once per
// format: MORVEK_FUZZ_ARCHIVE is the file name (its suffix picks the reader),
// MORVEK_FUZZ_EXTRACT 1 extracts into the sandbox's folder and 0 lists, and
// MORVEK_FUZZ_PASSWORD is the password given ("" for none).
#include <cstddef>
#include <cstdint>

#include "core/read/extract.h"
#include "fuzz/fuzz_sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& sandbox = morvek::fuzz::FuzzSandbox::instance();
  sandbox.begin_run();
  const auto archive = sandbox.write_input(MORVEK_FUZZ_ARCHIVE, {data, size});
  if (MORVEK_FUZZ_EXTRACT) {
    const auto mode = morvek::ExtractMode::extract(sandbox.output_folder());
    (void)morvek::extract_archive(archive, mode, MORVEK_FUZZ_PASSWORD);
  } else {
    (void)morvek::list_entries(archive, MORVEK_FUZZ_PASSWORD);
  }
  sandbox.end_run();
  return 0;
}
