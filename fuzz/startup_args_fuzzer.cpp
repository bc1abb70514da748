// The start-up command line: the input is the arguments after the program path, each
// ended by a NUL byte. A request is resolved against a working folder and written as the
// page receives it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/startup_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(static_cast<char>(data[i]));
  }
  const auto request = morvek::app::parse_startup_args(args);
  if (!request) return 0;
  const auto resolved = morvek::app::resolve_against(*request, "/home/usuario/trabajo");
  (void)morvek::app::dump_compact(morvek::app::to_json(resolved));
  return 0;
}
