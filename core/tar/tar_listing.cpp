#include "core/tar/tar_listing.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "core/codec/gzip_decoder.h"
#include "core/common/extract_rules.h"
#include "core/tar/tar_extract.h"
#include "core/tar/tar_input.h"
#include "platform/path_text.h"

namespace morvek {
namespace {

constexpr size_t kGzipSizeFieldLength = 4;

// The size the last member of a gzip file states, found by decoding the whole file; none
// when it does not decode.
std::optional<uint64_t> decoded_last_member_size(platform::InputFile file) {
  CountingReader counting(std::move(file), std::make_shared<std::atomic<uint64_t>>(0));
  auto decoder = codec::GzipDecoder::create(counting);
  if (!decoder) return std::nullopt;
  std::vector<uint8_t> buffer(kExtractReadSize);
  for (;;) {
    auto got = (*decoder)->read(buffer);
    if (!got) return std::nullopt;
    if (*got == 0) return (*decoder)->last_member_size();
  }
}

Result<uint64_t> gzip_trailer_size(const std::filesystem::path& archive) {
  const auto at_archive = [&](const platform::IoError& error) {
    return ArchiveError(error.at(platform::path_text(archive)));
  };
  auto file = platform::real_file_system().open_input(archive);
  if (!file) return std::unexpected(at_archive(file.error()));
  auto info = platform::metadata(archive);
  if (!info) return std::unexpected(at_archive(info.error()));
  if (info->size < kGzipSizeFieldLength) return 0;
  std::array<uint8_t, kGzipSizeFieldLength> last{};
  const auto offset = static_cast<off_t>(info->size - kGzipSizeFieldLength);
  size_t filled = 0;
  while (filled < last.size()) {
    const ssize_t n = ::pread(file->fd(), last.data() + filled, last.size() - filled,
                              offset + static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(at_archive(platform::IoError::from_errno(errno)));
    if (n == 0) return 0;  // the file shrank meanwhile
    filled += static_cast<size_t>(n);
  }
  const uint64_t stated = uint64_t{last[0]} | uint64_t{last[1]} << 8 | uint64_t{last[2]} << 16 |
                          uint64_t{last[3]} << 24;
  // A file that ends in a zero byte may end in padding after its last member rather than
  // in that member's trailer (whose size ends in zeros below 16 MiB): only decoding tells
  // where the member ends. A file that does not decode keeps what its end says.
  if (last[3] != 0) return stated;
  return decoded_last_member_size(std::move(*file)).value_or(stated);
}

}  // namespace

Result<ArchiveListing> list_tar(const std::filesystem::path& archive, std::string_view) {
  const ByteCounter counter = std::make_shared<std::atomic<uint64_t>>(0);
  MORVEK_ASSIGN_OR_RETURN(auto input, open_tar_input(archive, counter));
  ArchiveListing listing;
  for (;;) {
    auto next = input->reader.next();
    if (!next) return std::unexpected(ArchiveError(next.error()));
    if (!*next) {
      std::vector<uint8_t> buffer(kExtractReadSize);
      MORVEK_TRY(read_to_stream_end(*input, counter, 0, {}, buffer));
      return listing;
    }
    const tar::TarEntry& entry = **next;
    const bool is_dir = entry.type == tar::kTypeDirectory;
    const bool is_file = entry.type == tar::kTypeFile || entry.type == tar::kTypeOldFile ||
                         entry.type == tar::kTypeContiguous;
    if (!is_dir && !is_file) continue;
    MORVEK_ASSIGN_OR_RETURN(std::string name, tar_entry_name(entry));
    listing.entries.push_back(
        {.name = std::move(name),
         .size = entry.size,
         .is_dir = is_dir,
         .encrypted = false,
         .modified = entry.mtime ? unix_seconds_to_file_time(*entry.mtime) : std::nullopt});
  }
}

Result<ArchiveListing> list_single_stream(const std::filesystem::path& archive, std::string_view) {
  MORVEK_ASSIGN_OR_RETURN(const StreamCodec codec, stream_codec_of(archive));
  uint64_t size = 0;
  if (codec == StreamCodec::Gzip) {
    MORVEK_ASSIGN_OR_RETURN(size, gzip_trailer_size(archive));
  }
  ArchiveListing listing;
  listing.entries.push_back({.name = stream_entry_name(archive),
                             .size = size,
                             .is_dir = false,
                             .encrypted = false,
                             .modified = std::nullopt});
  return listing;
}

}  // namespace morvek
