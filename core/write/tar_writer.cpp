#include "core/write/tar_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/codec/xz_encoder.h"
#include "core/tar/tar_header.h"
#include "core/write/member_writer.h"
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

uint64_t total_of(const std::vector<InputEntry>& entries, const platform::FileSystem& fs) {
  uint64_t total = 0;
  for (const InputEntry& entry : entries) {
    if (entry.is_dir) continue;
    if (auto info = fs.metadata(entry.path, platform::FollowLinks::Yes)) total += info->size;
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

}  // namespace

Result<OperationStats> compress_tar(const std::vector<InputEntry>& entries,
                                    const std::filesystem::path& output,
                                    std::optional<StreamCodec> codec, CompressionLevel level,
                                    const ProgressFn& progress, const platform::FileSystem& fs) {
  MORVEK_ASSIGN_OR_RETURN(auto file, BufferedFile::create(output));
  MORVEK_ASSIGN_OR_RETURN(auto compressor, make_compressor(*file, codec, level));

  const uint64_t total = total_of(entries, fs);
  EncoderProgress tracked(progress, compressor.get(), total, "");
  const ProgressFn tracked_fn = [&tracked](uint64_t at, uint64_t of, std::string_view name) {
    return tracked(at, of, name);
  };
  const Sink sink{compressor ? static_cast<codec::ByteWriter&>(*compressor) : *file, tracked};
  uint64_t done = 0;
  OperationStats stats;
  for (const InputEntry& entry : entries) {
    if (!tracked(done, total, entry.name)) return std::unexpected(ArchiveError::cancelled());
    if (entry.is_dir) {
      MORVEK_TRY(write_bytes(sink, tar::gnu_entry_header(entry.name + "/", tar::kTypeDirectory,
                                                         kFolderMode, 0,
                                                         unix_mtime_or_zero(fs, entry.path))));
      ++stats.dirs;
      continue;
    }
    auto input = fs.open_input(entry.path);
    if (!input) {
      MORVEK_TRY(skip_or_fail(stats.skipped, entry.name, input.error()));
      continue;
    }
    struct stat st{};
    if (::fstat(input->fd(), &st) != 0) {
      return std::unexpected(ArchiveError(platform::IoError::from_errno_at(errno, platform::path_text(entry.path))));
    }
    // Size and time of the file actually opened (the target of a link).
    const auto size = static_cast<uint64_t>(st.st_size);
    const uint64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
    MORVEK_TRY(write_bytes(sink, tar::gnu_entry_header(entry.name, tar::kTypeFile, kFileMode, size, mtime)));
    MORVEK_TRY(copy_file(*input, size, sink, OffsetProgress(tracked_fn, done, total), entry.name));
    ++stats.files;
    stats.bytes_in += size;
    done += size;
  }
  MORVEK_TRY(write_zeros(sink, 2 * tar::kBlockSize));
  if (auto finished = sink.writer.finish(); !finished) {
    return std::unexpected(tracked.failure(finished.error()));
  }

  MORVEK_ASSIGN_OR_RETURN(stats.bytes_out, file->size());
  MORVEK_TRY(report_finished(progress, total));
  MORVEK_TRY(file->commit());
  stats.output = output;
  return stats;
}

}  // namespace morvek
