// Opening a tar archive or a single-file stream for reading: the archive file behind a
// counting reader (progress is measured in bytes of the archive file), the decoder of its
// compression stacked on it, and the names the readers give to what they find.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/codec/stream_codec.h"
#include "core/common/archive_error.h"
#include "core/common/format.h"
#include "core/tar/tar_reader.h"
#include "platform/file_system.h"
#include "platform/file_time.h"

namespace morvek {

using ByteCounter = std::shared_ptr<std::atomic<uint64_t>>;

// Reads an open file through an 8 KiB buffer and adds every byte it hands out to a
// counter that others may read (from any thread) while it works.
class CountingReader final : public codec::ByteReader {
 public:
  CountingReader(platform::InputFile file, ByteCounter counter)
      : file_(std::move(file)), counter_(std::move(counter)) {}
  // The buffered reader refers to the file member: not to be copied or moved.
  CountingReader(const CountingReader&) = delete;
  CountingReader& operator=(const CountingReader&) = delete;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;

 private:
  platform::InputFile file_;
  ByteCounter counter_;
  platform::BufferedFileReader reader_{file_};
};

// An archive file opened for reading through its decoder. Owns the whole chain; move it
// around only as the unique_ptr that open_decoded_input gives.
class DecodedInput {
 public:
  virtual ~DecodedInput() = default;
  // The decoded bytes (the file's bytes as they are when there is no codec).
  virtual codec::ByteReader& reader() = 0;
  // The MTIME of a gzip file's first member once its header has been decoded; 0 otherwise.
  virtual uint32_t gzip_mtime() const = 0;
};

// Opens `archive` (Io on failure) behind a CountingReader on `counter` and stacks the
// decoder of `codec` on it (Io when it cannot start); no codec reads the bytes as they are.
// A decoder runs ahead on a thread of its own (bzip2 and xz with more threads still),
// which the DecodedInput stops and joins when it is destroyed; `counter` then counts the
// bytes read by that thread, a bounded amount ahead of the bytes handed out. The decoder's
// errors come out of reader() at the place where they occurred.
Result<std::unique_ptr<DecodedInput>> open_decoded_input(const std::filesystem::path& archive,
                                                         std::optional<StreamCodec> codec,
                                                         ByteCounter counter);

// A tar archive ready to be read: the decoded input and the tar reader over it.
struct TarInput {
  std::unique_ptr<DecodedInput> input;
  tar::TarReader reader;
  // The tar is inside a compressed stream, whose end lies beyond the tar's end blocks.
  bool compressed;

  TarInput(std::unique_ptr<DecodedInput> decoded, bool in_stream)
      : input(std::move(decoded)), reader(input->reader()), compressed(in_stream) {}
};

// Opens a tar archive, compressed or not as detect_format of its name says (TarGz to Zst
// stack a decoder; anything else is read as it is).
Result<std::unique_ptr<TarInput>> open_tar_input(const std::filesystem::path& archive,
                                                 ByteCounter counter);

// The entry's name as text with every '\' turned into '/'. Io ("only Unicode paths are
// supported on Windows: " and the name) when its bytes are not valid UTF-8.
Result<std::string> tar_entry_name(const tar::TarEntry& entry);

// The compression of a compressed tar or single-file stream, by detect_format of its
// name; Unsupported carrying the path for any other format.
Result<StreamCodec> stream_codec_of(const std::filesystem::path& archive);

// The name of the one file inside a single-file stream: archive_stem of the archive's
// file name, "archivo" when that is empty or the path has no file name.
std::string stream_entry_name(const std::filesystem::path& archive);

// Seconds since 1970 as a file time; none when it falls before 1601 or past the range.
std::optional<platform::FileTime> unix_seconds_to_file_time(int64_t seconds);

}  // namespace morvek
