#include "core/write/zip_writer.h"

#include <algorithm>
#include <ctime>

#include "core/write/parallel.h"
#include "core/write/staged_write.h"
#include "core/write/zip_source.h"
#include "core/write/zip_workers.h"
#include "core/zip/aes_keys_ahead.h"
#include "core/zip/aes_method_fixup.h"
#include "core/zip/zip_format.h"
#include "platform/path_text.h"
#include "platform/staged_output.h"
#include "platform/system_info.h"

namespace morvek {
namespace {

constexpr uint32_t kFileMode = 0100644;
constexpr uint32_t kFolderMode = 040755;
// With reads of 64 KiB: progress is asked once per MiB of a file.
constexpr uint64_t kProgressEveryReads = 16;
// A file longer than one Deflate block is compressed by up to this many threads at once
// (the processors, at most 32), so one long file never holds up a run on a single core.
constexpr unsigned kMaxDeflateThreads = 32;
// With a password, the keys of the files this thread writes are derived ahead by up to
// this many threads, at most this many files ahead.
constexpr unsigned kMaxKeyThreads = 32;
constexpr size_t kKeysAheadWindow = 512;

// The zip writer's own failures (adding, starting, finishing) are Zip whatever their cause.
ArchiveError as_zip_error(const ArchiveError& error) {
  if (error.kind() == ErrorKind::Zip) return error;
  return ArchiveError::zip(error.detail());
}

int64_t now_unix_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// The current UTC time as a DOS date and time, or 1980-01-01 outside the DOS years.
zip::DosDateTime utc_now_dos_time() {
  return zip::dos_time_from_seconds(now_unix_seconds()).value_or(zip::kDosEpoch);
}

zip::DosDateTime folder_time(const platform::FileSystem& fs, const InputEntry& folder) {
  if (auto info = fs.metadata(folder.path, platform::FollowLinks::Yes)) {
    if (auto time = local_zip_time(info->modified)) return *time;
  }
  if (auto local_now = zip::dos_time_from_seconds(now_unix_seconds() + platform::local_utc_offset())) {
    return *local_now;
  }
  return utc_now_dos_time();
}

struct Run {
  Run(const platform::FileSystem& file_system, const ProgressFn& progress_fn,
      zip::ZipWriter& zip_writer, uint64_t plan_total)
      : fs(file_system), progress(progress_fn), writer(zip_writer), total(plan_total) {}

  const platform::FileSystem& fs;
  const ProgressFn& progress;
  zip::ZipWriter& writer;
  uint64_t total;
  uint64_t done = 0;
  OperationStats stats;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kZipReadSize);
  zip::AesKeysAhead* keys = nullptr;
};

// A fresh random salt for a key derived ahead; none when the random source fails (the
// writer then meets that failure itself).
std::optional<zip::AesSalt> random_aes_salt(size_t) {
  zip::AesSalt salt;
  salt.salt.resize(codec::winzip_aes_salt_size(salt.strength));
  if (!platform::fill_random(salt.salt)) return std::nullopt;
  return salt;
}

Result<void> write_direct_file(Run& run, const InputEntry& entry, const zip::EntryOptions& options) {
  if (!report(run.progress, run.done, run.total, entry.name)) {
    return std::unexpected(ArchiveError::cancelled());
  }
  MORVEK_ASSIGN_OR_RETURN(auto file, open_zip_source(run.fs, entry, run.stats.skipped));
  if (!file) return {};
  zip::EntryOptions entry_options = options;
  entry_options.modified = zip_source_time(run.fs, entry, options.modified);
  if (run.keys != nullptr) entry_options.aes_key = run.keys->take();
  if (auto started = run.writer.start_file(entry.name, entry_options); !started) {
    return std::unexpected(as_zip_error(started.error()));
  }
  ZipCopyHooks hooks;
  hooks.after_block = [&](uint64_t reads, uint64_t bytes) -> Result<void> {
    if (reads % kProgressEveryReads == 0 &&
        !report(run.progress, run.done + bytes, run.total, entry.name)) {
      return std::unexpected(ArchiveError::cancelled());
    }
    return {};
  };
  MORVEK_ASSIGN_OR_RETURN(const uint64_t bytes, copy_zip_source(*file, run.writer, run.buffer, hooks));
  run.stats.files += 1;
  run.stats.bytes_in += bytes;
  run.done += bytes;
  return {};
}

zip::EntryOptions file_options(uint16_t method, int deflate_level,
                               const std::optional<std::string>& password) {
  zip::EntryOptions options;
  options.method = method;
  options.level = deflate_level;
  options.deflate_threads = std::min(std::max(platform::processor_count(), 1u), kMaxDeflateThreads);
  options.password = password;
  options.large_file = true;
  options.unix_mode = kFileMode;
  options.modified = utc_now_dos_time();
  return options;
}

zip::EntryOptions level_options(CompressionLevel level, const std::optional<std::string>& password) {
  switch (level) {
    case CompressionLevel::Store: return file_options(zip::kMethodStored, 0, password);
    case CompressionLevel::Fast: return file_options(zip::kMethodDeflate, 1, password);
    case CompressionLevel::Balanced: return file_options(zip::kMethodDeflate, 6, password);
    case CompressionLevel::Max: return file_options(zip::kMethodDeflate, 9, password);
  }
  return file_options(zip::kMethodDeflate, 6, password);
}

}  // namespace

std::optional<zip::DosDateTime> local_zip_time(platform::FileTime time) {
  return zip::dos_time_from_seconds(platform::unix_seconds_from_file_time(time) +
                                    platform::local_utc_offset());
}

Result<OperationStats> compress_zip(const std::vector<InputEntry>& entries,
                                    const std::filesystem::path& output, CompressionLevel level,
                                    const std::optional<std::string>& password,
                                    const ProgressFn& progress, const platform::FileSystem& fs) {
  return write_staged(output, [&](platform::TemporaryFile& out) {
    return compress_zip(entries, out, level, password, progress, fs);
  });
}

Result<OperationStats> compress_zip(const std::vector<InputEntry>& entries,
                                    platform::TemporaryFile& out, CompressionLevel level,
                                    const std::optional<std::string>& password,
                                    const ProgressFn& progress, const platform::FileSystem& fs) {
  const std::filesystem::path& output = out.beside();
  // The writer's own writes are large enough: no buffer of the file's in between.
  MORVEK_TRY(out.file().set_buffer_size(0));
  zip::ZipWriter writer(out.file());
  MORVEK_ASSIGN_OR_RETURN(JobPlan plan, plan_jobs(entries, kZipBatchLimit, kZipLargeFileThreshold,
                                                  level != CompressionLevel::Store, fs));
  Run run(fs, progress, writer, plan.total);
  run.stats.output = output;
  run.stats.skipped = std::move(plan.skipped);

  zip::EntryOptions folder_options;
  folder_options.method = zip::kMethodStored;
  folder_options.unix_mode = kFolderMode;
  for (const InputEntry& folder : plan.dirs) {
    if (!report(progress, 0, run.total, folder.name)) return std::unexpected(ArchiveError::cancelled());
    const std::string name = folder.name.ends_with('/') ? folder.name : folder.name + "/";
    folder_options.modified = folder_time(fs, folder);
    if (auto added = writer.add_directory(name, folder_options); !added) {
      return std::unexpected(as_zip_error(added.error()));
    }
    run.stats.dirs += 1;
  }

  // Built once the folders are written, as their default times are "now".
  const zip::EntryOptions stored = file_options(zip::kMethodStored, 0, password);
  const zip::EntryOptions levelled = level_options(level, password);
  {
    // A key costs more than most stored files: with many of them, this thread would
    // otherwise derive keys on one core while the others wait for the worker phase.
    std::optional<zip::AesKeysAhead> keys;
    const size_t direct = plan.stored.size() + plan.large.size();
    const unsigned processors = platform::processor_count();
    if (password && direct > 1 && processors > 1) {
      keys.emplace(*password, direct, random_aes_salt, std::min(processors, kMaxKeyThreads),
                   kKeysAheadWindow);
      run.keys = &*keys;
    }
    for (const InputEntry& file : plan.stored) MORVEK_TRY(write_direct_file(run, file, stored));
    for (const InputEntry& file : plan.large) MORVEK_TRY(write_direct_file(run, file, levelled));
    run.keys = nullptr;
  }

  MergedParts merged;
  if (!plan.batches.empty()) {
    MORVEK_ASSIGN_OR_RETURN(merged, run_zip_workers(plan.batches, writer, out.folder(), output, levelled,
                                                    run.done, run.total, progress, fs));
  }
  run.stats.files += merged.files;
  run.stats.bytes_in += merged.bytes;
  for (SkippedFile& skipped : merged.skipped) run.stats.skipped.push_back(std::move(skipped));

  if (auto finished = writer.finish(); !finished) return std::unexpected(as_zip_error(finished.error()));
  if (auto closed = out.file().close(); !closed) return std::unexpected(ArchiveError(closed.error()));
  // Fixed and measured through the descriptor that wrote it: the name may lead elsewhere.
  if (password && merged.files > 0) MORVEK_TRY(zip::fix_aes_method_fields(out.descriptor()));
  MORVEK_ASSIGN_OR_RETURN(run.stats.bytes_out, out.size());
  MORVEK_TRY(report_finished(progress, run.total));
  return std::move(run.stats);
}

}  // namespace morvek
