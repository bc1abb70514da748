#include "core/tar/tar_input.h"

#include <algorithm>
#include <cstring>

#include "core/codec/bzip2_decoder.h"
#include "core/codec/bzip2_parallel.h"
#include "core/codec/gzip_decoder.h"
#include "core/codec/read_ahead.h"
#include "core/codec/xz_decoder.h"
#include "core/codec/zstd_decoder.h"
#include "core/common/naming.h"
#include "platform/path_text.h"
#include "platform/system_info.h"

namespace morvek {
namespace {

constexpr std::string_view kDefaultEntryName = "archivo";
constexpr unsigned kMaxDecoderThreads = 8;

// Threads for the decoders that can use several (bzip2, xz): as many as the processors,
// up to 8; one when their count is unknown.
unsigned decoder_threads() {
  return std::clamp(platform::processor_count(), 1u, kMaxDecoderThreads);
}

class FileInput final : public DecodedInput {
 public:
  FileInput(platform::InputFile file, ByteCounter counter)
      : counting_(std::move(file), std::move(counter)) {}

  Result<void> start(std::optional<StreamCodec> codec) {
    if (!codec) return {};
    std::expected<void, platform::IoError> started;
    switch (*codec) {
      case StreamCodec::Gzip: started = keep(codec::GzipDecoder::create(counting_), &gzip_); break;
      case StreamCodec::Bzip2:
        started = decoder_threads() > 1
                      ? keep(codec::Bzip2ParallelDecoder::create(counting_, decoder_threads()))
                      : keep(codec::Bzip2Decoder::create(counting_));
        break;
      case StreamCodec::Xz:
        started = keep(codec::XzDecoder::create(counting_, decoder_threads()));
        break;
      case StreamCodec::Zstd: started = keep(codec::ZstdDecoder::create(counting_)); break;
    }
    if (!started) return std::unexpected(ArchiveError(started.error()));
    return {};
  }

  codec::ByteReader& reader() override {
    return decoder_ ? *decoder_ : static_cast<codec::ByteReader&>(counting_);
  }
  uint32_t gzip_mtime() const override { return gzip_ ? gzip_->first_member_mtime() : 0; }

 private:
  template <typename Decoder>
  std::expected<void, platform::IoError> keep(
      std::expected<std::unique_ptr<Decoder>, platform::IoError> made, Decoder** raw = nullptr) {
    if (!made) return std::unexpected(made.error());
    if (raw) *raw = made->get();
    decoder_ = std::move(*made);
    return {};
  }

  CountingReader counting_;
  std::unique_ptr<codec::ByteReader> decoder_;
  codec::GzipDecoder* gzip_ = nullptr;  // decoder_ itself when the codec is gzip
};

// A compressed input whose decoder runs ahead on a thread of its own (the CountingReader
// with it), so that decoding overlaps with parsing and writing. The counter then runs
// ahead of the caller by what is decoded ahead (the read-ahead's few blocks) and by what
// the decoder holds itself (a gzip member, bzip2 streams or xz blocks being decoded).
class ReadAheadInput final : public DecodedInput {
 public:
  explicit ReadAheadInput(std::unique_ptr<FileInput> decoded)
      : decoded_(std::move(decoded)), ahead_(decoded_->reader()) {}

  codec::ByteReader& reader() override { return ahead_; }
  // Safe while the thread decodes: the gzip decoder publishes the time atomically.
  uint32_t gzip_mtime() const override { return decoded_->gzip_mtime(); }

 private:
  std::unique_ptr<FileInput> decoded_;  // read only by ahead_'s thread until ahead_ is gone
  codec::ReadAheadReader ahead_;
};

}  // namespace

std::expected<size_t, platform::IoError> CountingReader::read(std::span<uint8_t> out) {
  auto got = reader_.read(out);
  if (got) counter_->fetch_add(*got, std::memory_order_relaxed);
  return got;
}

Result<std::unique_ptr<DecodedInput>> open_decoded_input(const std::filesystem::path& archive,
                                                         std::optional<StreamCodec> codec,
                                                         ByteCounter counter) {
  auto file = platform::real_file_system().open_input(archive);
  if (!file) return std::unexpected(ArchiveError(file.error().at(platform::path_text(archive))));
  auto input = std::make_unique<FileInput>(std::move(*file), std::move(counter));
  MORVEK_TRY(input->start(codec));
  // A plain tar is read as it is: a second thread would only add a copy.
  if (!codec) return input;
  return std::make_unique<ReadAheadInput>(std::move(input));
}

Result<std::unique_ptr<TarInput>> open_tar_input(const std::filesystem::path& archive,
                                                 ByteCounter counter) {
  std::optional<StreamCodec> codec;
  if (const auto format = detect_format(archive)) codec = stream_codec(*format);
  MORVEK_ASSIGN_OR_RETURN(auto input, open_decoded_input(archive, codec, std::move(counter)));
  return std::make_unique<TarInput>(std::move(input), codec.has_value());
}

Result<std::string> tar_entry_name(const tar::TarEntry& entry) {
  if (!platform::is_valid_utf8(entry.name)) {
    return std::unexpected(ArchiveError(platform::IoError::custom(
        platform::IoErrorKind::Other,
        "only Unicode paths are supported on Windows: " + platform::to_valid_utf8(entry.name))));
  }
  std::string name = entry.name;
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

Result<StreamCodec> stream_codec_of(const std::filesystem::path& archive) {
  const auto format = detect_format(archive);
  if (format && *format >= Format::TarGz) {
    if (const auto codec = stream_codec(*format)) return *codec;
  }
  return std::unexpected(ArchiveError::unsupported(platform::path_text(archive)));
}

std::string stream_entry_name(const std::filesystem::path& archive) {
  const auto name = platform::file_name(archive);
  if (!name) return std::string(kDefaultEntryName);
  std::string stem = archive_stem(platform::path_text(*name));
  return stem.empty() ? std::string(kDefaultEntryName) : stem;
}

std::optional<platform::FileTime> unix_seconds_to_file_time(int64_t seconds) {
  constexpr int64_t kTicks = static_cast<int64_t>(platform::kFileTimeTicksPerSecond);
  constexpr int64_t kEpochTicks = platform::kUnixEpochInFileTimeSeconds * kTicks;
  int64_t ticks = 0;
  if (__builtin_mul_overflow(seconds, kTicks, &ticks)) return std::nullopt;
  if (__builtin_add_overflow(ticks, kEpochTicks, &ticks) || ticks < 0) return std::nullopt;
  return static_cast<platform::FileTime>(ticks);
}

}  // namespace morvek
