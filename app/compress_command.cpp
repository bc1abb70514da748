#include "app/compress_command.h"

#include "app/compress_dispatch.h"
#include "app/long_command.h"
#include "core/common/naming.h"

namespace morvek::app {

std::expected<PreparedWork, std::string> prepare_compress(CommandContext&,
                                                          const CommandArgs& args) {
  CompressRequest request;
  const std::vector<std::string> inputs = args.text_list("inputs");
  request.inputs.assign(inputs.begin(), inputs.end());

  const auto level = parse_level(args.optional_text("level").value_or(""));
  if (!level) return std::unexpected(error_message(level.error()));
  request.level = *level;
  const auto format = parse_format(args.optional_text("format").value_or(""));
  if (!format) return std::unexpected(error_message(format.error()));
  request.format = *format;

  const auto output = args.optional_text("output");
  request.output = output && !is_blank(*output)
                       ? std::filesystem::path(*output)
                       : suggest_output_path(request.inputs, request.format);
  request.password = args.optional_text("password");
  request.encrypt_names = args.optional_bool("encryptNames").value_or(false);
  request.volume_size = args.optional_u64("volumeSize");

  // The archive is written under a watched temporary name and takes the output's name only
  // once complete: a process that must end before the writer stops leaves nothing to remove.
  return [request = std::move(request)](CommandContext& context) {
    return run_operation(context, [&request](const ProgressFn& progress) {
      return compress_archive(request, progress);
    });
  };
}

}  // namespace morvek::app
