/*
 * Adds one source file to a zip entry: opening it under the skip rule, choosing its entry time,
 * then copying it into the entry the writer has open, with hooks run at each read and each written
 * block.
 */
#include "core/write/zip_source.h"

#include "core/write/zip_writer.h"

namespace morvek {

Result<std::optional<platform::InputFile>> open_zip_source(const platform::FileSystem& fs,
                                                           const InputEntry& entry,
                                                           std::vector<SkippedFile>& skipped) {
  auto file = fs.open_input(entry.path);
  // On a failed open, skip_or_fail decides: either it returns an error, which MORVEK_TRY passes
  // on, or it records the file in `skipped` and the caller gets an empty optional.
  if (file) return std::optional<platform::InputFile>(std::move(*file));
  MORVEK_TRY(skip_or_fail(skipped, entry.name, file.error()));
  return std::optional<platform::InputFile>();
}

zip::DosDateTime zip_source_time(const platform::FileSystem& fs, const InputEntry& entry,
                                 zip::DosDateTime fallback) {
  auto info = fs.metadata(entry.path, platform::FollowLinks::Yes);
  // Links are followed, so a link's entry time is that of its target; if there is no metadata, or
  // local_zip_time gives no value, `fallback` is kept.
  if (!info) return fallback;
  return local_zip_time(info->modified).value_or(fallback);
}

Result<uint64_t> copy_zip_source(platform::InputFile& file, zip::ZipWriter& writer,
                                 std::span<uint8_t> buffer, const ZipCopyHooks& hooks) {
  uint64_t bytes = 0;
  uint64_t reads = 0;
  for (;;) {
    // Each read is capped at kZipReadSize, even when `buffer` is larger.
    auto got = file.read(buffer.first(std::min(buffer.size(), kZipReadSize)));
    if (!got) return std::unexpected(ArchiveError(got.error()));
    ++reads;
    if (hooks.after_read) MORVEK_TRY(hooks.after_read(*got));
    // A zero-length read ends the copy, but after_read has already seen it; after_block never runs
    // for it.
    if (*got == 0) return bytes;
    MORVEK_TRY(writer.write(buffer.first(*got)));
    bytes += *got;
    if (hooks.after_block) MORVEK_TRY(hooks.after_block(reads, bytes));
  }
}

}  // namespace morvek
