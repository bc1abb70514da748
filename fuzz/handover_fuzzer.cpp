// The message a later launch sends the running instance. What the reader accepts must
// survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto handover = morvek::app::decode_handover(bytes);
  if (!handover) return 0;
  const auto again = morvek::app::decode_handover(morvek::app::encode_handover(*handover));
  if (again != handover) {
    std::fprintf(stderr, "a hand-over read back differs from what was written\n");
    std::abort();
  }
  return 0;
}
