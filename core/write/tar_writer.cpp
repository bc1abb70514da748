#include "core/write/tar_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include "core/codec/xz_encoder.h"
#include "core/tar/tar_header.h"
#include "core/write/file_prefetcher.h"
#include "core/write/member_writer.h"
#include "core/write/staged_write.h"
#include "core/write/stream_writer.h"
#include "platform/path_text.h"
#include "platform/system_info.h"

namespace morvek {
namespace {

constexpr uint32_t kFolderMode = 0755;
constexpr uint32_t kFileMode = 0644;
constexpr size_t kCopyBufferSize = 8192;
// With reads of 8 KiB: progress is asked once per MiB of a file.
constexpr uint32_t kReadsPerCheck = 128;
// How far the small files are read ahead of the writer, and by how many threads (which
// also read the sizes for the total, claiming them in runs).
constexpr unsigned kMaxPrefetchThreads = 4;
constexpr size_t kPrefetchEntries = 1024;
constexpr uint64_t kPrefetchBytes = 8u << 20;
constexpr size_t kSizesPerClaim = 256;
// Whole records go to the output file in few system calls.
constexpr size_t kOutputBufferSize = 256 * 1024;

// The compressor between the tar stream and the file (its threads compress behind the
// reads); none for plain tar.
Result<std::unique_ptr<codec::BackgroundWriter>> make_compressor(codec::ByteWriter& file,
                                                                 std::optional<StreamCodec> codec,
                                                                 CompressionLevel level) {
  if (!codec) return nullptr;  // plain: the file itself
  switch (*codec) {
    case StreamCodec::Zstd:
      return std::unexpected(ArchiveError(
          platform::IoError::custom(platform::IoErrorKind::Other, "zstd solo se lee")));
    case StreamCodec::Xz: {
      auto encoder = codec::XzEncoder::create(file, xz_settings(level, platform::processor_count()));
      if (!encoder) return std::unexpected(ArchiveError(encoder.error()));
      return std::unique_ptr<codec::BackgroundWriter>(std::move(*encoder));
    }
    case StreamCodec::Gzip:
    case StreamCodec::Bzip2:
      break;
  }
  return std::make_unique<MemberWriter>(file, *codec, level);
}

// Where the tar stream goes: a failed write is Io, or Cancelled when the compressor broke
// it off for a no of the callback.
struct Sink {
  codec::ByteWriter& writer;
  const EncoderProgress& progress;
};

// The sum of the files' sizes (at least 1), read on up to `threads` threads at once: in a
// tree of many small files these metadata calls alone take long.
uint64_t total_of(const std::vector<InputEntry>& entries, const platform::FileSystem& fs,
                  size_t threads) {
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> total{0};
  auto work = [&] {
    uint64_t sum = 0;
    for (size_t start; (start = next.fetch_add(kSizesPerClaim)) < entries.size();) {
      for (size_t i = start; i < std::min(start + kSizesPerClaim, entries.size()); ++i) {
        if (entries[i].is_dir) continue;
        if (auto info = fs.metadata(entries[i].path, platform::FollowLinks::Yes)) sum += info->size;
      }
    }
    total += sum;
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < std::min(threads, entries.size() / kSizesPerClaim + 1); ++t) {
      helpers.emplace_back(work);
    }
    work();
  }
  return std::max<uint64_t>(total, 1);
}

Result<void> write_bytes(const Sink& sink, std::span<const uint8_t> bytes) {
  if (auto written = sink.writer.write(bytes); !written) {
    return std::unexpected(sink.progress.failure(written.error()));
  }
  return {};
}

Result<void> write_zeros(const Sink& sink, uint64_t count) {
  static constexpr std::array<uint8_t, kCopyBufferSize> kZeros{};
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, kZeros.size()));
    MORVEK_TRY(write_bytes(sink, std::span(kZeros).first(n)));
    count -= n;
  }
  return {};
}

// Copies exactly `size` bytes of the file into the sink (zeros where the file ended early).
Result<void> copy_file(platform::InputFile& file, uint64_t size, const Sink& sink,
                       const OffsetProgress& check, const std::string& name) {
  CancelCheckingReader reader(
      file, [&](uint64_t delivered) { return check(delivered, 0, name); }, kReadsPerCheck);
  std::array<uint8_t, kCopyBufferSize> buffer;
  uint64_t copied = 0;
  while (copied < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - copied, buffer.size()));
    auto got = reader.read(std::span(buffer).first(want));
    if (!got) {
      if (reader.cancelled()) return std::unexpected(ArchiveError::cancelled());
      return std::unexpected(ArchiveError(got.error().at(name)));
    }
    if (*got == 0) break;
    MORVEK_TRY(write_bytes(sink, std::span(buffer).first(*got)));
    copied += *got;
  }
  return write_zeros(sink, size - copied + tar::padding_after(size));
}

// A file above the prefetcher's whole-file limit, opened and copied here: its header and
// bytes, or nothing when it is skipped. Answers the size written into the header.
Result<std::optional<uint64_t>> copy_large_file(const InputEntry& entry, const Sink& sink,
                                                const OffsetProgress& check,
                                                const platform::FileSystem& fs,
                                                std::vector<SkippedFile>& skipped) {
  auto input = fs.open_input(entry.path);
  if (!input) {
    MORVEK_TRY(skip_or_fail(skipped, entry.name, input.error()));
    return std::nullopt;
  }
  struct stat st{};
  if (::fstat(input->fd(), &st) != 0) {
    return std::unexpected(ArchiveError(platform::IoError::from_errno_at(errno, platform::path_text(entry.path))));
  }
  // Size and time of the file actually opened (the target of a link).
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
  MORVEK_TRY(write_bytes(sink, tar::gnu_entry_header(entry.name, tar::kTypeFile, kFileMode, size, mtime)));
  MORVEK_TRY(copy_file(*input, size, sink, check, entry.name));
  return size;
}

// Files read in fewer copy reads than the check cadence never met a check inside their
// copy, so reading them whole ahead of the writer changes no progress call.
FilePrefetcher::Limits prefetch_limits() {
  const unsigned processors = platform::processor_count();
  return {.threads = std::clamp(processors, 1u, kMaxPrefetchThreads),
          .whole_file_limit = (kReadsPerCheck - 1) * kCopyBufferSize,
          .window_entries = kPrefetchEntries,
          .window_bytes = kPrefetchBytes};
}

}  // namespace

Result<OperationStats> compress_tar(const std::vector<InputEntry>& entries,
                                    const std::filesystem::path& output,
                                    std::optional<StreamCodec> codec, CompressionLevel level,
                                    const ProgressFn& progress, const platform::FileSystem& fs) {
  return write_staged(output, [&](platform::TemporaryFile& out) {
    return compress_tar(entries, out, codec, level, progress, fs);
  });
}

Result<OperationStats> compress_tar(const std::vector<InputEntry>& entries,
                                    platform::TemporaryFile& out,
                                    std::optional<StreamCodec> codec, CompressionLevel level,
                                    const ProgressFn& progress, const platform::FileSystem& fs) {
  MORVEK_TRY(out.file().set_buffer_size(kOutputBufferSize));
  auto file = std::make_unique<BufferedFile>(out);
  MORVEK_ASSIGN_OR_RETURN(auto compressor, make_compressor(*file, codec, level));

  // The first entries are read while the sizes are summed.
  const FilePrefetcher::Limits limits = prefetch_limits();
  FilePrefetcher prefetched(entries, fs, limits);
  const uint64_t total = total_of(entries, fs, limits.threads);
  EncoderProgress tracked(progress, compressor.get(), total, "");
  const ProgressFn tracked_fn = [&tracked](uint64_t at, uint64_t of, std::string_view name) {
    return tracked(at, of, name);
  };
  const Sink sink{compressor ? static_cast<codec::ByteWriter&>(*compressor) : *file, tracked};
  uint64_t done = 0;
  OperationStats stats;
  for (size_t i = 0; i < entries.size(); ++i) {
    const InputEntry& entry = entries[i];
    if (!tracked(done, total, entry.name)) return std::unexpected(ArchiveError::cancelled());
    PrefetchedEntry found = prefetched.take(i);
    using Outcome = PrefetchedEntry::Outcome;
    switch (found.outcome) {
      case Outcome::Folder:
        MORVEK_TRY(write_bytes(sink, tar::gnu_entry_header(entry.name + "/", tar::kTypeDirectory,
                                                           kFolderMode, 0, found.mtime)));
        ++stats.dirs;
        continue;
      case Outcome::OpenFailed:
        MORVEK_TRY(skip_or_fail(stats.skipped, entry.name, *found.error));
        continue;
      case Outcome::StatFailed:
        return std::unexpected(ArchiveError(found.error->at(platform::path_text(entry.path))));
      case Outcome::ReadFailed:
        return std::unexpected(ArchiveError(found.error->at(entry.name)));
      case Outcome::Whole:
        MORVEK_TRY(write_bytes(sink, tar::gnu_entry_header(entry.name, tar::kTypeFile, kFileMode,
                                                           found.size, found.mtime)));
        MORVEK_TRY(write_bytes(sink, found.data()));
        MORVEK_TRY(write_zeros(sink, found.size - found.length + tar::padding_after(found.size)));
        break;
      case Outcome::Large: {
        MORVEK_ASSIGN_OR_RETURN(const auto copied,
                                copy_large_file(entry, sink, OffsetProgress(tracked_fn, done, total), fs,
                                                stats.skipped));
        if (!copied) continue;  // skipped
        found.size = *copied;
        break;
      }
    }
    ++stats.files;
    stats.bytes_in += found.size;
    done += found.size;
  }
  MORVEK_TRY(write_zeros(sink, 2 * tar::kBlockSize));
  if (auto finished = sink.writer.finish(); !finished) {
    return std::unexpected(tracked.failure(finished.error()));
  }

  MORVEK_ASSIGN_OR_RETURN(stats.bytes_out, file->size());
  MORVEK_TRY(report_finished(progress, total));
  stats.output = out.beside();
  return stats;
}

}  // namespace morvek
