// A message's arguments as the page sends them: the JSON text is parsed, then read against
// every command's argument list, and every argument read is fetched with its getter.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/command_args.h"
#include "app/command_table.h"
#include "app/json.h"

using morvek::app::ArgKind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)morvek::app::is_blank(text);
  const auto args = morvek::app::parse_json(text);
  if (args.is_discarded()) return 0;
  for (const auto& command : morvek::app::command_table()) {
    const auto read = morvek::app::read_arguments(command.name, command.args, args);
    if (!read) continue;
    for (const auto& spec : command.args) {
      switch (spec.kind) {
        case ArgKind::Text:
          (void)morvek::app::is_blank(read->text(spec.key));
          break;
        case ArgKind::OptionalText:
          (void)read->optional_text(spec.key);
          break;
        case ArgKind::TextList:
          (void)read->text_list(spec.key);
          break;
        case ArgKind::OptionalBool:
          (void)read->optional_bool(spec.key);
          break;
        case ArgKind::OptionalU64:
          (void)read->optional_u64(spec.key);
          break;
      }
    }
  }
  return 0;
}
