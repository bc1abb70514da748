#include "core/tar/tar_reader.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/codec/stream_codec.h"

namespace morvek::tar {
namespace {

using platform::IoError;

IoError truncated() { return codec::codec_error("archivo tar truncado"); }
IoError broken(std::string_view what) { return damaged_header(what); }

bool is_regular_type(char type) {
  return type == kTypeFile || type == kTypeOldFile || type == kTypeContiguous;
}

// Before ustar gave folders a type of their own, a regular entry whose name ended with '/'
// was a folder; GNU tar and bsdtar still read every regular flag that way ('0', NUL and
// the contiguous file '7'), however the name is given. Like them, such an entry is read as
// a folder that carries no data, whatever its size field says (some writers put a
// folder's size there): the next header follows its own. A sparse file is no such folder:
// its data holds its map, and GNU tar writes it as the file that map makes.
bool is_old_style_folder(char type, std::string_view name, const PaxSparse& sparse) {
  return is_regular_type(type) && name.ends_with('/') && !sparse.present();
}

// The bytes of data that follow the header of an entry of `type`. Folders, symbolic links,
// devices and FIFOs carry none, whatever their size field says: some writers put the size
// of what the entry stands for there, and GNU tar, bsdtar and python's tarfile read the
// next header right after theirs. A hard link carries data only when a pax "size" record
// gives it some (pax allows a link with a body); its header field alone never counts, as
// for GNU tar.
uint64_t data_size(char type, uint64_t header_size, std::optional<uint64_t> pax_size) {
  switch (type) {
    case kTypeDirectory:
    case kTypeSymlink:
    case kTypeCharDevice:
    case kTypeBlockDevice:
    case kTypeFifo:
      return 0;
    case kTypeHardLink:
      return pax_size.value_or(0);
    default:
      return pax_size.value_or(header_size);
  }
}

std::string cut_at_nul(std::string_view text) {
  return std::string(text.substr(0, text.find('\0')));
}

// "1700000000.5" -> 1700000000, "-1.5" -> -2.
std::optional<int64_t> parse_pax_time(std::string_view text) {
  const size_t dot = text.find('.');
  auto seconds = parse_decimal<int64_t>(text.substr(0, dot));
  if (!seconds) return std::nullopt;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const bool nonzero = fraction.find_first_not_of('0') != std::string_view::npos;
    if (text.starts_with('-') && nonzero) {
      if (*seconds == INT64_MIN) return std::nullopt;
      --*seconds;
    }
  }
  return seconds;
}

}  // namespace

std::expected<PaxRecords, IoError> parse_pax_records(std::string_view records) {
  PaxRecords out;
  while (!records.empty()) {
    const size_t space = records.find(' ');
    if (space == std::string_view::npos) return std::unexpected(broken("registro pax sin longitud"));
    const auto length = parse_decimal<int64_t>(records.substr(0, space));
    if (!length || *length <= static_cast<int64_t>(space) + 1 ||
        static_cast<uint64_t>(*length) > records.size()) {
      return std::unexpected(broken("longitud de registro pax no válida"));
    }
    const std::string_view record = records.substr(0, static_cast<size_t>(*length));
    records.remove_prefix(static_cast<size_t>(*length));
    if (record.back() != '\n') return std::unexpected(broken("registro pax sin fin de línea"));
    const std::string_view body = record.substr(space + 1, record.size() - space - 2);
    const size_t equals = body.find('=');
    if (equals == std::string_view::npos) return std::unexpected(broken("registro pax sin '='"));
    const std::string_view key = body.substr(0, equals);
    const std::string_view value = body.substr(equals + 1);
    auto sparse = out.sparse.take_record(key, value);
    if (!sparse) return std::unexpected(sparse.error());
    if (*sparse) continue;
    if (key == "path") {
      out.path = cut_at_nul(value);
    } else if (key == "linkpath") {
      out.link_path = cut_at_nul(value);
    } else if (key == "size") {
      const auto size = parse_decimal<int64_t>(value);
      if (!size || *size < 0) return std::unexpected(broken("tamaño pax no válido"));
      out.size = static_cast<uint64_t>(*size);
    } else if (key == "mtime") {
      // An unreadable time leaves the header's own.
      if (auto time = parse_pax_time(value)) out.mtime = *time;
    }
  }
  return out;
}

std::expected<void, IoError> TarReader::read_exact(std::span<uint8_t> out) {
  while (!out.empty()) {
    auto got = source_.read(out);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(truncated());
    out = out.subspan(*got);
  }
  return {};
}

// False at the end of the stream right at a block boundary.
std::expected<bool, IoError> TarReader::read_block(Block& block) {
  size_t filled = 0;
  while (filled < block.size()) {
    auto got = source_.read(std::span(block).subspan(filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      if (filled == 0) return false;
      return std::unexpected(truncated());
    }
    filled += *got;
  }
  return true;
}

std::expected<void, IoError> TarReader::skip(uint64_t count) {
  std::array<uint8_t, 16 * 1024> scratch;
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, scratch.size()));
    if (auto r = read_exact(std::span(scratch).first(n)); !r) return r;
    count -= n;
  }
  return {};
}

std::expected<std::string, IoError> TarReader::read_extension(uint64_t size) {
  if (size > kMaxExtensionSize) return std::unexpected(broken("registro de extensión demasiado grande"));
  std::string data(static_cast<size_t>(size), '\0');
  if (auto r = read_exact(std::span(reinterpret_cast<uint8_t*>(data.data()), data.size())); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = skip(padding_after(size)); !r) return std::unexpected(r.error());
  return data;
}

std::expected<std::optional<TarEntry>, IoError> TarReader::next() {
  if (ended_) return std::nullopt;
  if (auto r = skip(remaining_ + after_data_); !r) return std::unexpected(r.error());
  remaining_ = 0;
  after_data_ = 0;
  sparse_.reset();

  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  PaxRecords pax;
  bool pending_extension = false;
  for (;;) {
    Block block;
    auto got = read_block(block);
    if (!got) return std::unexpected(got.error());
    if (!*got || is_zero_block(block)) {
      if (pending_extension) return std::unexpected(truncated());
      ended_ = true;
      return std::nullopt;
    }
    if (!checksum_matches(block)) return std::unexpected(broken("suma de comprobación"));
    const HeaderView header{block};
    const auto header_size = parse_number(header.size());
    if (!header_size || *header_size < 0) return std::unexpected(broken("tamaño ilegible"));
    const auto size = static_cast<uint64_t>(*header_size);

    switch (header.type()) {
      case kTypeGnuLongName:
      case kTypeGnuLongLink: {
        auto data = read_extension(size);
        if (!data) return std::unexpected(data.error());
        (header.type() == kTypeGnuLongName ? long_name : long_link) = cut_at_nul(*data);
        pending_extension = true;
        continue;
      }
      case kTypePaxHeader:
      case kTypeSolarisPaxHeader: {  // Solaris tar's name for the same header
        auto data = read_extension(size);
        if (!data) return std::unexpected(data.error());
        auto records = parse_pax_records(*data);
        if (!records) return std::unexpected(records.error());
        pax = std::move(*records);
        pending_extension = true;
        continue;
      }
      case kTypePaxGlobal:
        if (auto r = skip(size + padding_after(size)); !r) return std::unexpected(r.error());
        continue;
      case kTypeGnuVolumeLabel: {
        // Names the archive, not an entry: the extension records before it described it.
        const uint64_t label_size = pax.size.value_or(size);
        if (auto r = skip(label_size + padding_after(label_size)); !r) return std::unexpected(r.error());
        long_name.reset();
        long_link.reset();
        pax = PaxRecords{};
        pending_extension = false;
        continue;
      }
      default:
        break;
    }

    TarEntry entry;
    entry.type = header.type();
    if (long_name) {
      entry.name = std::move(*long_name);
    } else if (pax.path) {
      entry.name = std::move(*pax.path);
    } else if (header.is_posix_ustar() && !field_text(header.prefix()).empty()) {
      entry.name = field_text(header.prefix()) + "/" + field_text(header.name());
    } else {
      entry.name = field_text(header.name());
    }
    // The bytes that follow the header, of which read() gives entry.size.
    uint64_t stored = data_size(entry.type, size, pax.size);
    if (is_old_style_folder(entry.type, entry.name, pax.sparse)) {
      entry.type = kTypeDirectory;
      stored = 0;
    }
    entry.size = stored;
    if (entry.type == kTypeGnuDumpDir) {
      // A folder of GNU tar's incremental dumps: its data lists what the folder held, which
      // only an incremental restore reads. Passed over like padding.
      entry.type = kTypeDirectory;
      entry.size = 0;
    } else if (entry.type == kTypeHardLink && stored > 0) {
      // A hard link with a body of its own (pax allows one) is the file its body makes.
      entry.type = kTypeFile;
    }
    entry.link_name = long_link ? std::move(*long_link)
                      : pax.link_path ? std::move(*pax.link_path)
                                      : field_text(header.link_name());
    entry.mtime = pax.mtime ? pax.mtime : parse_number(header.mtime());
    remaining_ = entry.size;
    after_data_ = (stored - entry.size) + padding_after(stored);

    auto map = read_sparse_map(block, pax);
    if (!map) return std::unexpected(map.error());
    if (*map) {
      if (auto checked = check_sparse_map(**map, remaining_); !checked) {
        return std::unexpected(checked.error());
      }
      entry.type = kTypeFile;
      entry.size = (*map)->real_size;
      entry.sparse = true;
      if (pax.sparse.name) entry.name = std::move(*pax.sparse.name);
      sparse_.emplace(std::move(**map));
    }
    return entry;
  }
}

std::expected<std::optional<SparseMap>, IoError> TarReader::read_sparse_map(
    const Block& header, const PaxRecords& pax) {
  if (HeaderView{header}.type() == kTypeGnuSparse) {
    OldGnuSparseMap map;
    if (auto started = map.start(header); !started) return std::unexpected(started.error());
    while (map.wants_extension()) {
      Block extension;
      auto got = read_block(extension);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(truncated());
      if (auto added = map.add_extension(extension); !added) return std::unexpected(added.error());
    }
    return map.take();
  }
  if (!is_regular_type(HeaderView{header}.type()) || !pax.sparse.present()) return std::nullopt;
  if (!pax.sparse.map_in_data()) {
    auto map = pax.sparse.header_map();
    if (!map) return std::unexpected(map.error());
    return *map;
  }
  if (pax.sparse.minor.value_or(0) != 0 || !pax.sparse.real_size) {
    return std::unexpected(bad_sparse_map());
  }
  DataSparseMap map(*pax.sparse.real_size);
  for (;;) {
    if (remaining_ < kBlockSize) return std::unexpected(bad_sparse_map());
    Block block;
    if (auto r = read_exact(block); !r) return std::unexpected(r.error());
    remaining_ -= kBlockSize;
    auto complete = map.add_block(block);
    if (!complete) return std::unexpected(complete.error());
    if (*complete) return map.take();
  }
}

std::expected<size_t, IoError> TarReader::read(std::span<uint8_t> out) {
  if (!sparse_) return read_stored(out);
  const SparseCursor::Step step = sparse_->next(out.size());
  if (step.size == 0) return 0;
  const auto part = out.first(static_cast<size_t>(step.size));
  if (step.hole) {
    std::fill(part.begin(), part.end(), uint8_t{0});
    sparse_->advance(part.size());
    return part.size();
  }
  auto got = read_stored(part);
  if (!got) return got;
  if (*got == 0) return std::unexpected(truncated());  // not after a checked map
  sparse_->advance(*got);
  return got;
}

uint64_t TarReader::skip_hole() {
  if (!sparse_) return 0;
  const SparseCursor::Step step = sparse_->next(std::numeric_limits<uint64_t>::max());
  if (!step.hole) return 0;
  sparse_->advance(step.size);
  return step.size;
}

std::expected<size_t, IoError> TarReader::read_stored(std::span<uint8_t> out) {
  if (remaining_ == 0 || out.empty()) return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining_));
  auto got = source_.read(out.first(want));
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return std::unexpected(truncated());
  remaining_ -= *got;
  return *got;
}

}  // namespace morvek::tar
