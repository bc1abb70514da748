/*
 * Opens a 7z archive and streams its entries out. open reads the signature header, loads the
 * header (unwrapping encoded and possibly encrypted layers) and parses it into the database. It
 * then maps each pack stream to a file offset and each entry with data to a folder. walk uses
 * these tables to decode folders in order and hands each entry a reader limited to its own size,
 * with its CRC checked at the end. Small folders may be decoded ahead into memory on worker
 * threads, while larger ones are read straight from a FolderReader; either way one folder stream
 * is shared, so entries are consumed in header order.
 */
#include "core/sevenzip/sevenzip_reader.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>

#include "core/codec/crc32.h"
#include "core/sevenzip/sevenzip_format.h"

namespace morvek::sevenzip {
namespace {

// read_headers decodes at most this many encoded layers; meeting one more fails as a damaged
// header.
constexpr int kMaxHeaderNesting = 4;
// Folders up to this size are decoded ahead on decoder threads, each into memory; larger
// ones are decoded as the walk reads them.
constexpr uint64_t kMaxFolderDecodedAhead = uint64_t{32} << 20;

// A folder decoded ahead: the bytes decoded and, when decoding stopped early, why.
struct DecodedFolder {
  std::unique_ptr<uint8_t[]> data;
  // Bytes actually decoded; fewer than the declared size when decoding stopped early or the
  // decoder ran dry.
  size_t size = 0;
  std::optional<platform::IoError> error;
};

// Runs on a worker thread. It fills a buffer of the declared size until the buffer is full, the
// data ends, a read fails or `stop` is set. A failure is stored rather than returned, so the walk
// meets it only after replaying the good bytes.
DecodedFolder decode_ahead(std::unique_ptr<FolderReader> reader, uint64_t size,
                           const std::atomic<bool>& stop) {
  // Left uninitialised: the decoder writes every byte handed out, and a damaged folder
  // that declares more than it delivers costs no more than the address space.
  DecodedFolder out;
  out.data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
  const std::span<uint8_t> buffer(out.data.get(), static_cast<size_t>(size));
  while (out.size < buffer.size()) {
    if (stop.load(std::memory_order_relaxed)) {
      out.error = platform::IoError::custom(platform::IoErrorKind::Interrupted, "cancelado");
      break;
    }
    // At most 1 MiB per call so that `stop` is polled between chunks: a 32 MiB folder is checked
    // at least 32 times.
    auto got = reader->read(buffer.subspan(out.size, std::min<size_t>(buffer.size() - out.size, 1 << 20)));
    if (!got) {
      out.error = got.error();
      break;
    }
    // A zero read means no more output. The shortfall is not reported here; the entry reader that
    // needed those bytes reports the data as truncated.
    if (*got == 0) break;
    out.size += *got;
  }
  return out;
}

// Hands out a folder decoded ahead, then its error if it had one.
class DecodedFolderReader final : public codec::ByteReader {
 public:
  explicit DecodedFolderReader(DecodedFolder folder) : folder_(std::move(folder)) {}
  // Copies from the current position. Once every decoded byte has gone out, a non-empty request
  // gets the stored error if there is one, and 0 otherwise.
  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override {
    const size_t n = std::min(out.size(), folder_.size - pos_);
    if (n == 0 && !out.empty() && folder_.error) return std::unexpected(*folder_.error);
    std::copy_n(folder_.data.get() + pos_, n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  DecodedFolder folder_;
  size_t pos_ = 0;
};

// One entry's data inside its folder's output: exactly `size` bytes, CRC checked at the end.
class EntryDataReader final : public codec::ByteReader {
 public:
  // `folder` is the whole folder's output. This reader takes only `size` bytes from it, so the
  // next entry starts exactly where this one ended.
  EntryDataReader(codec::ByteReader& folder, uint64_t size, std::optional<uint32_t> crc)
      : folder_(folder), remaining_(size), expected_crc_(crc) {}

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override {
    // Clamps the request to what the entry has left, so a large caller buffer never eats into the
    // next entry's bytes.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining_));
    if (want == 0) return 0;
    auto got = folder_.read(out.first(want));
    if (!got) return got;
    // The folder ran out before the entry's size was reached.
    if (*got == 0) return std::unexpected(codec::codec_error("datos 7z truncados"));
    crc_ = codec::crc32_update(crc_, out.first(*got));
    remaining_ -= *got;
    // The CRC is checked only when the last byte arrives, so the read that completes the entry is
    // the one that fails. With no expected CRC the data is accepted as it is.
    if (remaining_ == 0 && expected_crc_ && crc_ != *expected_crc_) {
      return std::unexpected(codec::codec_error("CRC incorrecto"));
    }
    return got;
  }

  // Reads what is left, checking the CRC.
  std::expected<void, platform::IoError> drain() {
    uint8_t scratch[8192];
    while (remaining_ > 0) {
      // read reports truncation and CRC mismatches here too, so skipped data is still verified.
      auto got = read(scratch);
      if (!got) return std::unexpected(got.error());
    }
    return {};
  }

 private:
  codec::ByteReader& folder_;
  uint64_t remaining_;
  std::optional<uint32_t> expected_crc_;
  uint32_t crc_ = 0;
};

}  // namespace

SevenZipReader::SevenZipReader(SevenZipReader&&) noexcept = default;
SevenZipReader& SevenZipReader::operator=(SevenZipReader&&) noexcept = default;
SevenZipReader::~SevenZipReader() = default;

// The key cache is built before read_headers because decoding an encrypted header needs it; any
// failure discards the partly built reader.
std::expected<SevenZipReader, SevenZipError> SevenZipReader::open(
    const std::filesystem::path& path, std::string_view password) {
  SevenZipReader reader;
  auto file = platform::real_file_system().open_input(path);
  if (!file) return std::unexpected(SevenZipError::open_failure(file.error()));
  reader.file_ = std::move(*file);
  auto info = platform::metadata(path);
  if (!info) return std::unexpected(SevenZipError::open_failure(info.error()));
  reader.file_size_ = info->size;
  reader.keys_ = std::make_unique<KeyCache>(password);
  if (auto ok = reader.read_headers(password); !ok) return std::unexpected(ok.error());
  return reader;
}

std::expected<std::vector<PackStream>, SevenZipError> SevenZipReader::locate_packs(
    const StreamsInfo& streams) {
  std::vector<PackStream> packs;
  // Pack streams lie back to back from pack_pos past the signature header. With pack_pos 100 and
  // sizes 50 and 30, they start at kSignatureHeaderSize+100 and kSignatureHeaderSize+150.
  uint64_t offset = kSignatureHeaderSize + streams.pack_pos;
  // Catches the addition wrapping around for a huge pack_pos.
  if (offset < streams.pack_pos) return std::unexpected(SevenZipError::other("archivo 7z truncado"));
  for (uint64_t size : streams.pack_sizes) {
    // Testing offset first keeps file_size_ - offset from wrapping; each pack must end within the
    // file.
    if (offset > file_size_ || size > file_size_ - offset) {
      return std::unexpected(SevenZipError::other("archivo 7z truncado"));
    }
    packs.push_back({offset, size});
    offset += size;
  }
  return packs;
}

std::expected<std::vector<uint8_t>, SevenZipError> SevenZipReader::decode_encoded_header(
    const StreamsInfo& streams) {
  // Each folder takes the next packed_streams.size() packs in turn, tracked by first_pack, and its
  // output is appended to `header`.
  auto packs = locate_packs(streams);
  if (!packs) return std::unexpected(packs.error());
  if (streams.folders.empty()) return std::unexpected(SevenZipError::other("cabecera 7z dañada"));
  std::vector<uint8_t> header;
  size_t first_pack = 0;
  for (const Folder& folder : streams.folders) {
    const uint64_t size = folder.unpack_size();
    // header.size() never exceeds kMaxHeaderSize, so the subtraction cannot wrap and the total
    // over all folders stays within the limit.
    if (size > kMaxHeaderSize - header.size()) {
      return std::unexpected(SevenZipError::other("cabecera 7z demasiado grande"));
    }
    if (first_pack + folder.packed_streams.size() > packs->size()) {
      return std::unexpected(SevenZipError::other("cabecera 7z dañada"));
    }
    auto reader = FolderReader::create(
        file_, folder, std::span(*packs).subspan(first_pack, folder.packed_streams.size()), *keys_);
    if (!reader) return std::unexpected(reader.error());
    first_pack += folder.packed_streams.size();
    // The size is the header's own claim: the buffer grows with what really decodes.
    const size_t start = header.size();
    const size_t end = start + static_cast<size_t>(size);
    uint8_t piece[64 * 1024];
    while (header.size() < end) {
      auto got = (*reader)->read(std::span(piece).first(std::min(sizeof piece, end - header.size())));
      if (!got) return std::unexpected(SevenZipError::io_failure(got.error()));
      if (*got == 0) return std::unexpected(SevenZipError::other("cabecera 7z truncada"));
      header.insert(header.end(), piece, piece + *got);
    }
    // The CRC covers only this folder's slice, from `start` onward.
    if (folder.crc && codec::crc32_update(0, std::span(header).subspan(start)) != *folder.crc) {
      return std::unexpected(SevenZipError::checksum("CRC de la cabecera 7z incorrecto"));
    }
  }
  return header;
}

std::expected<void, SevenZipError> SevenZipReader::read_headers(std::string_view password) {
  uint8_t start_bytes[kSignatureHeaderSize];
  auto got = file_.read_at(0, start_bytes);
  if (!got) return std::unexpected(SevenZipError::open_failure(got.error()));
  auto start = parse_signature_header(std::span(start_bytes).first(*got));
  if (!start) return std::unexpected(SevenZipError::other(start.error()));
  const uint64_t available = file_size_ - kSignatureHeaderSize;
  // Both offset and size are checked against what follows the signature header, the size by
  // subtraction so the sum cannot wrap.
  if (start->next_header_offset > available ||
      start->next_header_size > available - start->next_header_offset) {
    return std::unexpected(SevenZipError::other("archivo 7z truncado"));
  }
  // Leaves the database, packs and entry tables empty, so walk visits nothing.
  if (start->next_header_size == 0) return {};  // an archive without entries
  if (start->next_header_size > kMaxHeaderSize) {
    return std::unexpected(SevenZipError::other("cabecera 7z demasiado grande"));
  }
  std::vector<uint8_t> header(static_cast<size_t>(start->next_header_size));
  const uint64_t at = kSignatureHeaderSize + start->next_header_offset;
  // read_at may return short counts, so reading continues until the header is full; a zero count
  // means the file ended.
  for (size_t filled = 0; filled < header.size();) {
    auto part = file_.read_at(at + filled, std::span(header).subspan(filled));
    if (!part) return std::unexpected(SevenZipError::open_failure(part.error()));
    if (*part == 0) return std::unexpected(SevenZipError::other("archivo 7z truncado"));
    filled += *part;
  }
  if (codec::crc32_update(0, header) != start->next_header_crc) {
    return std::unexpected(SevenZipError::checksum("CRC de la cabecera 7z incorrecto"));
  }
  // An encrypted header that fails to decode or parse most likely met a wrong password.
  bool encrypted = false;
  // Each round replaces the header with its decoding and tests the result again, unwrapping nested
  // encodings one layer per round.
  for (int round = 0; !header.empty() && header[0] == kEncodedHeader; ++round) {
    if (round == kMaxHeaderNesting) return std::unexpected(SevenZipError::other("cabecera 7z dañada"));
    auto streams = parse_encoded_header(header);
    if (!streams) return std::unexpected(SevenZipError::other(streams.error()));
    // `encrypted` stays set once any layer used encryption, so a later failure, including a parse
    // failure, is still put down to the password.
    for (const Folder& folder : streams->folders) encrypted = encrypted || folder_is_encrypted(folder);
    if (encrypted && password.empty()) return std::unexpected(SevenZipError::password_required());
    auto decoded = decode_encoded_header(*streams);
    if (!decoded) {
      const auto kind = decoded.error().kind;
      // Errors that name their own cause pass through unchanged; any other failure of an encrypted
      // layer becomes MaybeBadPassword.
      if (encrypted && kind != SevenZipErrorKind::PasswordRequired &&
          kind != SevenZipErrorKind::UnsupportedMethod) {
        return std::unexpected(SevenZipError::maybe_bad_password());
      }
      return std::unexpected(decoded.error());
    }
    header = std::move(*decoded);
  }
  auto database = parse_header(header);
  if (!database) {
    if (encrypted) return std::unexpected(SevenZipError::maybe_bad_password());
    return std::unexpected(SevenZipError::other(database.error()));
  }
  database_ = std::move(*database);
  auto packs = locate_packs(database_.streams);
  if (!packs) return std::unexpected(packs.error());
  packs_ = std::move(*packs);
  // folder_first_pack_[f] is the index in packs_ of folder f's first pack. Folders with 2, 1 and 3
  // packed streams start at 0, 2 and 3.
  size_t next_pack = 0;
  for (const Folder& folder : database_.streams.folders) {
    folder_first_pack_.push_back(next_pack);
    next_pack += folder.packed_streams.size();
  }
  // Entries with data take the folders' substreams in order.
  entry_folder_.assign(database_.files.size(), std::nullopt);
  size_t folder = 0;
  uint64_t used = 0;
  for (size_t i = 0; i < database_.files.size(); ++i) {
    if (!database_.files[i].has_stream) continue;
    // Skips folders whose substreams are all taken, including folders with none. With folders of
    // 2, 0 and 1 substreams and three entries with data, the entries get folders 0, 0 and 2. An
    // entry left over fails as damaged.
    while (folder < database_.streams.folders.size() &&
           used == database_.streams.folders[folder].num_substreams) {
      ++folder;
      used = 0;
    }
    if (folder == database_.streams.folders.size()) {
      return std::unexpected(SevenZipError::other("cabecera 7z dañada: datos sin bloque"));
    }
    entry_folder_[i] = folder;
    ++used;
  }
  return {};
}

std::optional<size_t> SevenZipReader::folder_of(size_t entry_index) const {
  // An index out of range gives none rather than failing.
  return entry_index < entry_folder_.size() ? entry_folder_[entry_index] : std::nullopt;
}

std::expected<std::unique_ptr<FolderReader>, SevenZipError> SevenZipReader::open_folder(
    size_t folder, unsigned threads) {
  // .at throws for a folder index out of range; the folder's packs are the slice recorded by
  // read_headers.
  const Folder& f = database_.streams.folders.at(folder);
  return FolderReader::create(
      file_, f, std::span(packs_).subspan(folder_first_pack_[folder], f.packed_streams.size()),
      *keys_, threads);
}

std::expected<void, SevenZipError> SevenZipReader::walk(const EntryVisitor& visit) {
  const auto& folders = database_.streams.folders;
  const auto& files = database_.files;
  // Decoding ahead needs more than one thread, a folder with entries, and a declared output no
  // larger than kMaxFolderDecodedAhead.
  auto ahead = [&](size_t f) {
    return threads_ > 1 && folders[f].num_substreams > 0 &&
           folders[f].unpack_size() <= kMaxFolderDecodedAhead;
  };
  // Up to `threads_` small folders are decoded on threads of their own while the walk
  // hands out earlier ones; the readers are made here (keys are derived on this thread).
  std::atomic<bool> stop{false};
  std::deque<std::pair<size_t, std::future<DecodedFolder>>> pending;
  // Declared after `stop` and `pending`, so it is destroyed first on every return path. It raises
  // `stop` and waits for every worker, so none is still running when the flag and futures go away.
  struct StopPending {
    std::atomic<bool>& stop;
    std::deque<std::pair<size_t, std::future<DecodedFolder>>>& pending;
    ~StopPending() {
      stop.store(true);
      for (auto& item : pending) item.second.wait();
    }
  } stop_pending{stop, pending};
  size_t next_ahead = 0;
  auto fill_ahead = [&](size_t from) -> std::expected<void, SevenZipError> {
    // next_ahead only moves forward, so no folder is queued twice; folders that do not qualify are
    // skipped without taking a slot.
    next_ahead = std::max(next_ahead, from);
    while (pending.size() < threads_ && next_ahead < folders.size()) {
      const size_t f = next_ahead++;
      if (!ahead(f)) continue;
      auto reader = open_folder(f, 1);
      if (!reader) return std::unexpected(reader.error());
      // The reader is moved into the task; the only state the thread shares is `stop`.
      pending.emplace_back(f, std::async(std::launch::async, decode_ahead, std::move(*reader),
                                         folders[f].unpack_size(), std::cref(stop)));
    }
    return {};
  };

  size_t next_file = 0;
  for (size_t f = 0; f < folders.size(); ++f) {
    if (folders[f].num_substreams == 0) continue;
    std::unique_ptr<codec::ByteReader> reader;
    if (ahead(f)) {
      // The queue holds the next qualifying folders in order, so its front is normally f;
      // otherwise it is refilled starting from f.
      if (pending.empty() || pending.front().first != f) {
        if (auto filled = fill_ahead(f); !filled) return std::unexpected(filled.error());
      }
      // get blocks until that folder's decoding is finished. A decode error stays in the
      // DecodedFolder and surfaces only when its bytes run out.
      reader = std::make_unique<DecodedFolderReader>(pending.front().second.get());
      pending.pop_front();
      // The freed slot is refilled at once, so decoding continues while this folder's entries are
      // visited.
      if (auto filled = fill_ahead(f + 1); !filled) return std::unexpected(filled.error());
    } else {
      auto opened = open_folder(f, threads_);
      if (!opened) return std::unexpected(opened.error());
      reader = std::move(*opened);
    }
    for (; next_file < files.size(); ++next_file) {
      // Entries are assigned to folders in non-decreasing order. Entries without a folder are
      // skipped, and the first entry of a later folder ends this folder's turn, leaving next_file
      // pointing at it.
      if (entry_folder_[next_file] != f) {
        if (entry_folder_[next_file] && *entry_folder_[next_file] > f) break;
        continue;
      }
      const FileEntry& entry = files[next_file];
      EntryDataReader data(*reader, entry.size, entry.crc);
      auto step = visit(entry, data);
      if (!step) return std::unexpected(step.error());
      // Stop returns at once, without reading the rest of the entry.
      if (*step == WalkStep::Stop) return {};
      // The folder is one stream, so bytes the visit left unread must be consumed, and
      // CRC-checked, before the next entry can start.
      if (auto drained = data.drain(); !drained) {
        return std::unexpected(SevenZipError::io_failure(drained.error(), "saltar entrada"));
      }
    }
  }
  // Entries without data come after all folders, each given an empty reader; anti-items are not
  // visited.
  for (const FileEntry& entry : files) {
    if (entry.has_stream || entry.is_anti) continue;
    codec::MemoryReader empty({});
    auto step = visit(entry, empty);
    if (!step) return std::unexpected(step.error());
    if (*step == WalkStep::Stop) return {};
  }
  return {};
}

}  // namespace morvek::sevenzip
