/*
 * Compresses one file into a gzip, xz or bzip2 stream by reading it in fixed pieces and feeding
 * them through a codec ByteWriter stacked on a BufferedFile. The path overload wraps the
 * temporary-file overload in write_staged, so the stream replaces the output only after the whole
 * run succeeds. A table of LevelSettings rows turns each CompressionLevel into deflate, bzip2 and
 * XZ parameters. EncoderProgress sits between the read loop and the caller's ProgressFn: when the
 * XZ encoder compresses on its own threads, it lowers the reported count by that encoder's backlog
 * and keeps the caller's refusal so later sink failures read as Cancelled.
 */
#include "core/write/stream_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/codec/bzip2_encoder.h"
#include "core/codec/gzip_encoder.h"
#include "core/write/staged_write.h"
#include "platform/path_text.h"
#include "platform/system_info.h"

namespace morvek {
namespace {

// 64 KiB pieces times kPiecesPerProgress (16) give one progress call per 1 MiB read.
constexpr size_t kPieceSize = 64 * 1024;
// Progress is asked once per MiB read.
constexpr uint64_t kPiecesPerProgress = 16;
// 32u << 20 is 32 MiB per XZ block.
constexpr uint32_t kXzBlockSize = 32u << 20;

// One row per level: the codec settings that level means.
struct LevelSettings {
  int deflate;
  int bzip2_blocks;
  uint32_t xz_preset;
  uint32_t xz_dict;
  uint32_t xz_nice;
  uint32_t xz_depth;
  bool xz_fast;  // fast mode with HC4; else normal mode with BT4
  unsigned xz_max_threads;
};

// Rows are indexed by the CompressionLevel value, so their order must be Store, Fast, Balanced,
// Max.
constexpr std::array<LevelSettings, 4> kLevels = {{
    {0, 1, 0, 256u << 10, 128, 4, true, 8},   // Store
    {1, 1, 1, 1u << 20, 128, 8, true, 8},     // Fast
    {6, 6, 6, 8u << 20, 64, 0, false, 8},     // Balanced
    {9, 9, 9, 64u << 20, 64, 0, false, 4},    // Max
}};

// The enum value is used directly as the row index, with no range check.
const LevelSettings& settings_of(CompressionLevel level) {
  return kLevels[static_cast<size_t>(level)];
}

}  // namespace

EncoderProgress::EncoderProgress(const ProgressFn& progress, codec::BackgroundWriter* background,
                                 uint64_t total, std::string_view current)
    : progress_(progress), background_(background), total_(total), current_(current) {
  if (background_ && progress_) {
    // The poll captures this, which is why the object must stay where it was built.
    background_->set_poll([this](uint64_t backlog) { return ask(backlog); });
  }
}

EncoderProgress::~EncoderProgress() {
  // Clearing the poll keeps the encoder from calling into a destroyed object.
  if (background_ && progress_) background_->set_poll({});
}

bool EncoderProgress::operator()(uint64_t done, uint64_t total, std::string_view current) {
  done_ = done;
  total_ = total;
  if (current != current_) current_ = current;
  return ask(background_ ? background_->backlog() : 0);
}

bool EncoderProgress::ask(uint64_t backlog) {
  if (said_no_) return false;
  // min clamps the backlog to done_, so a backlog larger than done_ gives 0 instead of wrapping
  // around.
  const uint64_t compressed = done_ - std::min(backlog, done_);
  // Example: done_ 5 MiB and backlog 2 MiB give 3 MiB; if 4 MiB was already passed, 4 MiB is kept,
  // so the bar never goes backwards; the result is also capped at total_.
  passed_ = std::min(std::max(passed_, compressed), total_);
  // Once a no is seen, every later ask returns false without calling the callback again.
  if (!report(progress_, passed_, total_, current_)) said_no_ = true;
  return !said_no_;
}

ArchiveError EncoderProgress::failure(const platform::IoError& error) const {
  return said_no_ ? ArchiveError::cancelled() : ArchiveError(error);
}

Result<uint64_t> BufferedFile::size() const {
  auto size = out_.size();
  if (!size) return std::unexpected(ArchiveError(size.error()));
  return *size;
}

int deflate_level(CompressionLevel level) { return settings_of(level).deflate; }

int bzip2_block_size(CompressionLevel level) { return settings_of(level).bzip2_blocks; }

codec::XzSettings xz_settings(CompressionLevel level, unsigned processors) {
  const LevelSettings& row = settings_of(level);
  codec::XzSettings settings;
  settings.preset = row.xz_preset;
  settings.dict_size = row.xz_dict;
  settings.nice_len = row.xz_nice;
  settings.depth = row.xz_depth;
  settings.fast_mode = row.xz_fast;
  settings.match_finder =
      row.xz_fast ? codec::XzMatchFinder::HashChain4 : codec::XzMatchFinder::BinaryTree4;
  // Example: 16 processors at Max give min(16, 4) = 4 threads; a count of 0 gives 1.
  settings.threads = processors == 0 ? 1 : std::min(processors, row.xz_max_threads);
  settings.block_size = kXzBlockSize;
  return settings;
}

uint64_t unix_mtime_or_zero(const platform::FileSystem& fs, const std::filesystem::path& path) {
  auto info = fs.metadata(path, platform::FollowLinks::Yes);
  if (!info) return 0;
  const int64_t seconds = platform::unix_seconds_from_file_time(info->modified);
  // Times before 1970 give negative seconds, which become 0.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

Result<OperationStats> compress_stream(const std::filesystem::path& input,
                                       const std::filesystem::path& output, StreamCodec codec,
                                       CompressionLevel level, const ProgressFn& progress,
                                       const platform::FileSystem& fs) {
  // The lambda captures by reference and runs inside write_staged, before the arguments go out of
  // scope.
  return write_staged(output, [&](platform::TemporaryFile& out) {
    return compress_stream(input, out, codec, level, progress, fs);
  });
}

Result<OperationStats> compress_stream(const std::filesystem::path& input,
                                       platform::TemporaryFile& out, StreamCodec codec,
                                       CompressionLevel level, const ProgressFn& progress,
                                       const platform::FileSystem& fs) {
  const auto file_name = platform::file_name(input);
  const std::string name = file_name ? platform::path_text(*file_name) : std::string();
  const auto at_input = [&](const platform::IoError& error) {
    return ArchiveError(error.at(platform::path_text(input)));
  };
  auto info = fs.metadata(input, platform::FollowLinks::Yes);
  if (!info) return std::unexpected(at_input(info.error()));
  const uint64_t size = info->size;
  // An empty file still reports a total of 1, so progress never has a zero total.
  const uint64_t total = std::max<uint64_t>(size, 1);
  // A no here returns before any codec is created or any input byte is read.
  if (!report(progress, 0, total, name)) return std::unexpected(ArchiveError::cancelled());

  MORVEK_TRY(out.file().set_buffer_size(platform::OutputFile::kDefaultBuffer));
  BufferedFile buffered(out);
  BufferedFile* file = &buffered;
  std::unique_ptr<codec::ByteWriter> writer;
  codec::XzEncoder* xz = nullptr;  // the writer, when its threads compress behind the reads
  std::expected<void, platform::IoError> started;
  // keep moves a created encoder into writer, or passes on the creation error as the result in
  // started.
  const auto keep = [&](auto made) {
    if (!made) return std::expected<void, platform::IoError>(std::unexpected(made.error()));
    writer = std::move(*made);
    return std::expected<void, platform::IoError>();
  };
  switch (codec) {
    case StreamCodec::Xz: {
      auto encoder = codec::XzEncoder::create(*file, xz_settings(level, platform::processor_count()));
      // The raw pointer is taken before keep moves the unique_ptr; the encoder itself stays in
      // place, now owned by writer.
      if (encoder) xz = encoder->get();
      started = keep(std::move(encoder));
      break;
    }
    case StreamCodec::Bzip2:
      started = keep(codec::Bzip2Encoder::create(*file, bzip2_block_size(level)));
      break;
    case StreamCodec::Zstd:
      // Returns before anything is written, so write_staged commits nothing.
      return std::unexpected(ArchiveError::read_only_format("zst"));
    case StreamCodec::Gzip: {
      // gzip's field holds 32 bits: later times are left out, as earlier ones are.
      const uint64_t mtime = unix_mtime_or_zero(fs, input);
      codec::GzipHeader header{
          .mtime = mtime > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(mtime),
          .name = name};
      started = keep(codec::GzipEncoder::create(*file, deflate_level(level), std::move(header)));
      break;
    }
  }
  MORVEK_TRY(started);

  auto source = fs.open_input(input);
  if (!source) return std::unexpected(at_input(source.error()));
  // Declared after writer, so it is destroyed first and drops its poll while the XZ encoder still
  // exists.
  EncoderProgress tracked(progress, xz, total, name);
  std::vector<uint8_t> piece(kPieceSize, 0);
  uint64_t done = 0;
  // pieces starts at 1, so the 16th, 32nd, and so on read each trigger a report; the read that
  // returns 0 ends the loop before any check.
  for (uint64_t pieces = 1;; ++pieces) {
    auto got = source->read(piece);
    if (!got) return std::unexpected(at_input(got.error()));
    if (*got == 0) break;
    if (auto written = writer->write(std::span(piece).first(*got)); !written) {
      // A poll that said no while the encoder waited makes this write fail as Cancelled instead of
      // Io.
      return std::unexpected(tracked.failure(written.error()));
    }
    done += *got;
    // done is capped at total in case the file grew after its size was read.
    if (pieces % kPiecesPerProgress == 0 && !tracked(std::min(done, total), total, name)) {
      return std::unexpected(ArchiveError::cancelled());
    }
  }
  if (auto finished = writer->finish(); !finished) {
    return std::unexpected(tracked.failure(finished.error()));
  }
  // The final report can still refuse; its error returns before any stats, so the staged output is
  // not committed.
  MORVEK_TRY(report_finished(progress, total));

  OperationStats stats;
  // The size is read after finish, so it counts every flushed byte.
  MORVEK_ASSIGN_OR_RETURN(stats.bytes_out, file->size());
  // beside() names the final output, not the temporary file.
  stats.output = out.beside();
  stats.files = 1;
  stats.bytes_in = size;
  return stats;
}

}  // namespace morvek
