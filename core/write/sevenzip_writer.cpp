/*
 * Writes 7z archives. The path overload stages the output in a temporary file and calls the file
 * overload, which creates the archive writer and adds folders as empty entries. It then writes the
 * plan from plan_jobs in three passes: stored files with Copy (behind AES when there is a
 * password), large files with LZMA2 on several threads, and batches through write_7z_blocks.
 * set_methods is called before each pass to change the coders for the entries that follow. A
 * running byte sum carries progress across passes, and finish closes the archive before its size
 * is read.
 */
#include "core/write/sevenzip_writer.h"

#include <algorithm>

#include "core/write/parallel.h"
#include "core/write/staged_write.h"
#include "core/write/sevenzip_writer_blocks.h"
#include "platform/path_text.h"
#include "platform/staged_output.h"
#include "platform/system_info.h"

namespace morvek {
namespace {

using sevenzip::CoderSpec;
using sevenzip::from_7z_error;

// LZMA2 per level (lc 3, lp 0, pb 2 everywhere).
struct LevelSettings {
  CompressionLevel level;
  codec::LzmaSettings lzma;
};
// Store has no row, so methods_for_level leaves its coder at the CoderSpec default.
constexpr LevelSettings kLevelSettings[] = {
    {CompressionLevel::Fast, {256u << 10, 128, 4, true, codec::LzmaMatchFinder::HashChain4}},
    {CompressionLevel::Balanced, {16u << 20, 128, 4, true, codec::LzmaMatchFinder::HashChain4}},
    {CompressionLevel::Max, {8u << 20, 32, 0, false, codec::LzmaMatchFinder::BinaryTree4}},
};

constexpr uint32_t kMaxThreads = 8;
constexpr uint32_t kMaxThreadsAtMax = 4;

}  // namespace

// Examples: 16 processors give 8 threads, or 4 at Max; 2 give 2; an unknown count of 0 gives 1.
uint32_t sevenzip_thread_count(CompressionLevel level) {
  const unsigned n = platform::processor_count();
  if (n == 0) return 1;
  return std::min<uint32_t>(n, level == CompressionLevel::Max ? kMaxThreadsAtMax : kMaxThreads);
}

Result<sevenzip::MethodList> methods_for_level(CompressionLevel level, std::string_view password,
                                               uint32_t threads) {
  sevenzip::MethodList methods;
  // The AES coder goes first in the list; compress_7z relies on this when it takes methods.front()
  // for stored files.
  if (!password.empty()) {
    auto aes = sevenzip::make_aes_coder(password);
    if (!aes) return std::unexpected(from_7z_error(aes.error()));
    methods.push_back(std::move(*aes));
  }
  CoderSpec coder;
  // At most one row matches; values of 0 or 1 for `threads` both give 1.
  for (const LevelSettings& settings : kLevelSettings) {
    if (settings.level != level) continue;
    coder.kind = CoderSpec::Kind::Lzma2;
    coder.lzma = settings.lzma;
    coder.threads = threads >= 2 ? threads : 1;
  }
  methods.push_back(coder);  // Copy at Store
  return methods;
}

Result<std::optional<uint64_t>> write_7z_entry(sevenzip::SevenZipArchiveWriter& writer,
                                               const InputEntry& entry,
                                               std::vector<SkippedFile>& skipped, uint64_t sum,
                                               uint64_t total, const ProgressFn& progress,
                                               const platform::FileSystem& fs) {
  auto file = fs.open_input(entry.path);
  if (!file) {
    // A failed open may skip the file, but a metadata failure after a successful open always fails
    // the entry.
    MORVEK_TRY(skip_or_fail(skipped, entry.name, file.error()));
    return std::optional<uint64_t>();
  }
  auto info = fs.metadata(entry.path, platform::FollowLinks::Yes);
  if (!info) return std::unexpected(ArchiveError(info.error()));
  const sevenzip::EntryDescription description = sevenzip::describe_entry(entry.name, *info);
  // Progress follows what the coder has encoded, not what was read: a multi-threaded
  // coder reads whole chunks ahead of its threads.
  bool cancelled = false;
  codec::EncodeControl control;
  if (progress) {
    // Returning false asks the coder to stop; `cancelled` lets the caller tell this apart from a
    // coder error.
    control.monitor = [&](uint64_t encoded) {
      // Clamped because the file may have grown since planning: with sum 0, total 100 and 120
      // bytes encoded, progress shows 100.
      if (report(progress, std::min(sum + encoded, total), total, entry.name)) return true;
      cancelled = true;
      return false;
    };
  }
  InputFileReader reader(std::move(*file));
  auto added = writer.add_with_data(description, reader, control);
  // Checked before `added`, so the coder's failure after being stopped is reported as a
  // cancellation.
  if (cancelled) return std::unexpected(ArchiveError::cancelled());
  if (!added) return std::unexpected(from_7z_error(added.error()));
  // Returns the size from metadata, not the bytes read; an empty optional means the file was
  // skipped.
  return std::optional<uint64_t>(info->size);
}

Result<OperationStats> compress_7z(const std::vector<InputEntry>& entries,
                                   const std::filesystem::path& output, CompressionLevel level,
                                   std::string_view password, bool encrypt_names,
                                   const ProgressFn& progress, const platform::FileSystem& fs) {
  return write_staged(output, [&](platform::TemporaryFile& out) {
    return compress_7z(entries, out, level, password, encrypt_names, progress, fs);
  });
}

Result<OperationStats> compress_7z(const std::vector<InputEntry>& entries,
                                   platform::TemporaryFile& out, CompressionLevel level,
                                   std::string_view password, bool encrypt_names,
                                   const ProgressFn& progress, const platform::FileSystem& fs) {
  const std::filesystem::path& output = out.beside();
  MORVEK_TRY(out.file().set_buffer_size(platform::OutputFile::kDefaultBuffer));
  auto created = sevenzip::SevenZipArchiveWriter::create(out.take_file());
  if (!created) return std::unexpected(from_7z_error(created.error()));
  sevenzip::SevenZipArchiveWriter& writer = *created;
  // Built with a single thread; this list is the one set first, and its first element is reused as
  // the AES coder for stored files.
  MORVEK_ASSIGN_OR_RETURN(auto methods, methods_for_level(level, password, 1));
  writer.set_methods(methods);
  writer.set_header_encryption(!password.empty() && encrypt_names);
  const uint32_t threads = sevenzip_thread_count(level);

  // At Store nothing is sampled or stored automatically, since every coder is already Copy.
  MORVEK_ASSIGN_OR_RETURN(const JobPlan plan,
                          plan_jobs(entries, kSevenZipBatchLimit, kSevenZipLargeThreshold,
                                    level != CompressionLevel::Store, fs));
  const uint64_t total = plan.total;
  OperationStats stats;
  stats.output = output;
  stats.skipped = plan.skipped;

  // Folders go first with zero progress; a failed metadata lookup only loses the modification
  // time.
  for (const InputEntry& dir : plan.dirs) {
    if (!report(progress, 0, total, dir.name)) return std::unexpected(ArchiveError::cancelled());
    auto info = fs.metadata(dir.path, platform::FollowLinks::Yes);
    sevenzip::EntryDescription description;
    description.name = dir.name;
    description.is_dir = true;
    if (info) description.mtime = info->modified;
    writer.add_empty(description);
  }
  stats.dirs = plan.dirs.size();

  uint64_t sum = 0;
  // Shared by the stored and large passes; `sum` keeps growing across both, and on into
  // write_7z_blocks.
  auto write_files = [&](const std::vector<InputEntry>& files) -> Result<void> {
    for (const InputEntry& entry : files) {
      if (!report(progress, std::min(sum, total), total, entry.name)) {
        return std::unexpected(ArchiveError::cancelled());
      }
      MORVEK_ASSIGN_OR_RETURN(const auto written,
                              write_7z_entry(writer, entry, stats.skipped, sum, total, progress, fs));
      // A skipped file is neither counted nor added to the sum.
      if (!written) continue;
      ++stats.files;
      stats.bytes_in += *written;
      sum += *written;
    }
    return {};
  };
  if (!plan.stored.empty()) {
    sevenzip::MethodList stored_methods;
    if (!password.empty()) stored_methods.push_back(methods.front());  // the AES coder
    stored_methods.push_back(CoderSpec{});                              // Copy
    writer.set_methods(std::move(stored_methods));
    MORVEK_TRY(write_files(plan.stored));
  }
  if (!plan.large.empty()) {
    MORVEK_ASSIGN_OR_RETURN(auto large_methods, methods_for_level(level, password, threads));
    writer.set_methods(std::move(large_methods));
    MORVEK_TRY(write_files(plan.large));
  }
  // Receives `sum` and `stats` so that progress and counts go on from the earlier passes.
  if (!plan.batches.empty()) {
    MORVEK_TRY(write_7z_blocks(writer, plan.batches, level, password, threads, sum, total,
                               progress, stats, fs));
  }
  if (auto finished = writer.finish(); !finished) {
    return std::unexpected(from_7z_error(finished.error()));
  }
  // Measured through its descriptor: the temporary name may lead elsewhere by now.
  MORVEK_ASSIGN_OR_RETURN(stats.bytes_out, out.size());
  MORVEK_TRY(report_finished(progress, total));
  return stats;
}

}  // namespace morvek
