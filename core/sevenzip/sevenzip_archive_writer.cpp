/*
 * Writes a 7z archive to an output file. create() reserves zeroed space for the signature header.
 * Each entry's data then passes through an encoder chain of Copy, LZMA2 and AES coders, either
 * straight into the file or into an in-memory block that append_block copies in later. Pack sizes,
 * folders, and substream sizes and CRCs pile up in database_, in the order the streams land in the
 * file. finish() must come last: it writes the header (LZMA-packed, optionally AES-encrypted,
 * stored encoded only when that pays or when encrypting), overwrites the signature at offset 0 and
 * closes the file.
 */
#include "core/sevenzip/sevenzip_archive_writer.h"

#include <algorithm>
#include <memory>

#include "core/codec/crc32.h"
#include "core/sevenzip/sevenzip_format.h"
#include "core/sevenzip/sevenzip_header_writer.h"
#include "platform/system_info.h"

namespace morvek::sevenzip {
namespace {

// Headers shrink by at least this much to be stored encoded (the record that points at
// an encoded header costs bytes of its own).
constexpr size_t kHeaderSavingThreshold = 20;

// Counts what passes through to `next`.
class CountingWriter final : public codec::ByteWriter {
 public:
  explicit CountingWriter(codec::ByteWriter& next) : next_(next) {}
  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override {
    // The count rises before forwarding, so a write that fails below is still counted.
    count_ += data.size();
    return next_.write(data);
  }
  std::expected<void, platform::IoError> finish() override { return next_.finish(); }
  // EncoderChain reads this to get each coder's input size and the pack size.
  uint64_t count() const { return count_; }

 private:
  codec::ByteWriter& next_;
  uint64_t count_ = 0;
};

// The Copy coder.
class CopyWriter final : public codec::ByteWriter {
 public:
  explicit CopyWriter(codec::ByteWriter& next) : next_(next) {}
  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override {
    return next_.write(data);
  }
  // Finishing forwards down the chain, so finishing the top writer reaches every layer below.
  std::expected<void, platform::IoError> finish() override { return next_.finish(); }

 private:
  codec::ByteWriter& next_;
};

// In front of a chain whose coders report nothing themselves (Copy, AES-256): tells the
// monitor what has gone in after every piece, and stops when it says no.
class MonitoringWriter final : public codec::ByteWriter {
 public:
  MonitoringWriter(codec::ByteWriter& next, codec::EncodeControl control)
      : next_(next), control_(std::move(control)) {}
  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override {
    // Once the monitor has refused, every later write fails without reaching next_.
    if (stopped_) return std::unexpected(cancelled());
    count_ += data.size();
    // Reports at most once per kEncodeReportBytes of input: with a 1000-byte step and 400-byte
    // writes, the monitor sees 1200, then 2400.
    if (control_.monitor && count_ - reported_ >= codec::kEncodeReportBytes) {
      reported_ = count_;
      if (!control_.monitor(count_)) {
        stopped_ = true;
        // The piece that triggered the refusal is counted but never forwarded.
        return std::unexpected(cancelled());
      }
    }
    return next_.write(data);
  }
  std::expected<void, platform::IoError> finish() override { return next_.finish(); }

 private:
  static platform::IoError cancelled() {
    return platform::IoError::custom(platform::IoErrorKind::Interrupted, "cancelado");
  }

  codec::ByteWriter& next_;
  codec::EncodeControl control_;
  uint64_t count_ = 0;
  uint64_t reported_ = 0;
  bool stopped_ = false;
};

// Appends to a PackedData, a piece at a time.
class PackedDataWriter final : public codec::ByteWriter {
 public:
  explicit PackedDataWriter(PackedData& out) : out_(out) {}
  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      // A new piece starts when there is none or the last one is full; reserving kPieceSize up
      // front keeps the piece from regrowing.
      if (out_.pieces.empty() || out_.pieces.back().size() == PackedData::kPieceSize) {
        out_.pieces.emplace_back().reserve(PackedData::kPieceSize);
      }
      std::vector<uint8_t>& piece = out_.pieces.back();
      // Example: a piece holding kPieceSize - 10 bytes and a 25-byte write puts 10 bytes here and
      // 15 in a fresh piece.
      const size_t take = std::min(data.size(), PackedData::kPieceSize - piece.size());
      piece.insert(piece.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
    }
    return {};
  }
  // Nothing to flush; every byte already sits in out_.
  std::expected<void, platform::IoError> finish() override { return {}; }

 private:
  PackedData& out_;
};

// The archive file as a pack-stream sink; finishing it leaves the file open.
class FileSink final : public codec::ByteWriter {
 public:
  explicit FileSink(platform::OutputFile& file) : file_(file) {}
  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override {
    return file_.write(data);
  }
  // Finishing does nothing, so the file stays open for more streams and the header; only
  // SevenZipArchiveWriter::finish closes it.
  std::expected<void, platform::IoError> finish() override { return {}; }

 private:
  platform::OutputFile& file_;
};

// Maps a coder spec to its 7z method id and properties: none for Copy, one dictionary-size byte
// for LZMA2, and the salt, IV and cycle settings for AES.
Coder folder_coder(const CoderSpec& spec) {
  Coder coder;
  switch (spec.kind) {
    case CoderSpec::Kind::Copy: coder.method = static_cast<uint64_t>(Method::Copy); break;
    case CoderSpec::Kind::Lzma2:
      coder.method = static_cast<uint64_t>(Method::Lzma2);
      coder.properties = {codec::lzma2_dictionary_property(spec.lzma.dict_size)};
      break;
    case CoderSpec::Kind::Aes:
      coder.method = static_cast<uint64_t>(Method::Aes);
      coder.properties = codec::sevenzip_aes_properties(spec.aes);
      break;
  }
  return coder;
}

// A folder of a chain of single-stream coders, given innermost first (the coder that
// produces the data comes first, as 7-Zip lists them), with each coder's unpacked size.
Folder chain_folder(std::vector<Coder> coders, std::vector<uint64_t> unpack_sizes) {
  Folder folder;
  // Coder i reads the output of coder i+1; for two coders this gives bind pair {0, 1}.
  for (uint64_t i = 0; i + 1 < coders.size(); ++i) folder.bind_pairs.push_back({i, i + 1});
  // The last coder's input is the single packed stream read from the archive, e.g. stream 1 for
  // two coders.
  folder.packed_streams = {coders.size() - 1};
  folder.coders = std::move(coders);
  folder.unpack_sizes = std::move(unpack_sizes);
  return folder;
}

// The encoder chain of a method list over `sink`; data goes into input(). `control`
// goes to the LZMA2 coder when the data meets one first, else to a MonitoringWriter.
class EncoderChain {
 public:
  // Builds from the sink upward: methods[0] writes into the sink, and each later method writes
  // into the one before. For [Aes, Lzma2], data flows counter2 -> LZMA2 -> counter1 -> AES ->
  // counter0 -> sink.
  static std::expected<EncoderChain, SevenZipError> create(const MethodList& methods,
                                                           codec::ByteWriter& sink,
                                                           const codec::EncodeControl& control) {
    EncoderChain chain;
    // counters_[0] sees exactly the bytes that reach the sink.
    chain.counters_.push_back(std::make_unique<CountingWriter>(sink));
    for (const CoderSpec& spec : methods) {
      codec::ByteWriter& below = *chain.counters_.back();
      std::unique_ptr<codec::ByteWriter> encoder;
      if (spec.kind == CoderSpec::Kind::Copy) {
        encoder = std::make_unique<CopyWriter>(below);
      } else if (spec.kind == CoderSpec::Kind::Lzma2) {
        // The last method is the one the data meets first. Only that LZMA2 coder gets `control`;
        // any other LZMA2 coder gets an empty one.
        const bool innermost = &spec == &methods.back();
        auto made = codec::Lzma2Encoder::create(below, spec.lzma, spec.threads,
                                                innermost ? control : codec::EncodeControl{});
        if (!made) return std::unexpected(SevenZipError::other(made.error().text()));
        encoder = std::move(*made);
      } else {
        auto made = codec::SevenZipAesEncoder::create(below, spec.key, spec.aes.iv);
        if (!made) return std::unexpected(SevenZipError::other(made.error().text()));
        encoder = std::move(*made);
      }
      // Writers are held by unique_ptr, so the references between them stay valid when the
      // EncoderChain is moved out of create.
      chain.counters_.push_back(std::make_unique<CountingWriter>(*encoder));
      chain.encoders_.push_back(std::move(encoder));
    }
    // A MonitoringWriter goes on top when the first coder is not LZMA2, and also for an empty
    // method list.
    if (methods.empty() || methods.back().kind != CoderSpec::Kind::Lzma2) {
      chain.monitoring_ = std::make_unique<MonitoringWriter>(*chain.counters_.back(), control);
    }
    return chain;
  }

  // Callers write here; finishing this writer passes the finish down through every layer to the
  // sink.
  codec::ByteWriter& input() {
    if (monitoring_) return *monitoring_;
    return *counters_.back();
  }

  // After finish: the folder (coders innermost first) and the pack size.
  Folder folder(const MethodList& methods) const {
    std::vector<Coder> coders;
    std::vector<uint64_t> sizes;
    // Walks from the last method down so coders come innermost first. For [Aes, Lzma2] the coders
    // are [LZMA2, AES] and the sizes are [counter2, counter1].
    for (size_t k = methods.size(); k-- > 0;) {
      coders.push_back(folder_coder(methods[k]));
      sizes.push_back(counters_[k + 1]->count());  // what went into coder k
    }
    return chain_folder(std::move(coders), std::move(sizes));
  }
  // Bytes that reached the sink, i.e. the folder's packed size.
  uint64_t pack_size() const { return counters_.front()->count(); }

 private:
  std::vector<std::unique_ptr<CountingWriter>> counters_;  // [0] above the sink
  // Owns the coders; the counting writers hold only references to them.
  std::vector<std::unique_ptr<codec::ByteWriter>> encoders_;
  std::unique_ptr<MonitoringWriter> monitoring_;
};

// Feeds `reader` into `out` in calls of at most kWriterReadSize; gives size and CRC.
std::expected<FileEntry, SevenZipError> feed(codec::ByteReader& reader, codec::ByteWriter& out,
                                             const EntryDescription& entry) {
  FileEntry file;
  file.name = entry.name;
  file.has_stream = true;
  file.ctime = entry.ctime;
  file.atime = entry.atime;
  file.mtime = entry.mtime;
  // Each read fills at most kWriterReadSize bytes of this stack buffer.
  uint8_t buffer[kWriterReadSize];
  // Updating from 0 over every piece in order gives the CRC-32 of the whole stream; empty input
  // leaves size 0 and crc 0.
  uint32_t crc = 0;
  for (;;) {
    auto got = reader.read(buffer);
    if (!got) return std::unexpected(SevenZipError::io_failure(got.error()));
    // A read of zero bytes marks the end of input.
    if (*got == 0) break;
    const auto piece = std::span(buffer).first(*got);
    crc = codec::crc32_update(crc, piece);
    file.size += *got;
    // feed never finishes `out`; the caller does that after the last entry of the chain.
    if (auto written = out.write(piece); !written) {
      return std::unexpected(SevenZipError::io_failure(written.error()));
    }
  }
  file.crc = crc;
  return file;
}

// The record for an entry without a data stream: name, directory flag and times only.
FileEntry empty_entry(const EntryDescription& entry) {
  FileEntry file;
  file.name = entry.name;
  file.is_dir = entry.is_dir;
  file.ctime = entry.ctime;
  file.atime = entry.atime;
  file.mtime = entry.mtime;
  return file;
}

// Turns a platform I/O failure into a SevenZipError io_failure and passes success through.
std::expected<void, SevenZipError> io(std::expected<void, platform::IoError> result) {
  if (!result) return std::unexpected(SevenZipError::io_failure(result.error()));
  return {};
}

}  // namespace

// Builds an AES coder spec with a 16-byte random salt, a random IV and the write cycle power. The
// key comes from the password as UTF-16LE.
std::expected<CoderSpec, SevenZipError> make_aes_coder(std::string_view password) {
  CoderSpec spec;
  spec.kind = CoderSpec::Kind::Aes;
  spec.aes.cycles_power = codec::kSevenZipAesWriteCyclesPower;
  spec.aes.salt.resize(16);
  if (auto ok = platform::fill_random(spec.aes.salt); !ok) {
    return std::unexpected(SevenZipError::io_failure(ok.error()));
  }
  if (auto ok = platform::fill_random(spec.aes.iv); !ok) {
    return std::unexpected(SevenZipError::io_failure(ok.error()));
  }
  // The key is derived once here. Later calls to methods_with_fresh_iv replace only the IV, so
  // every stream encrypted with this spec shares its salt and key.
  auto key = codec::derive_sevenzip_aes_key(utf16le_from_utf8(password), spec.aes.salt,
                                            spec.aes.cycles_power);
  if (!key) return std::unexpected(SevenZipError::other(key.error()));
  spec.key = *key;
  return spec;
}

std::expected<EntryDescription, platform::IoError> describe_entry(
    const std::filesystem::path& source, std::string_view archive_name,
    const platform::FileSystem& fs) {
  // Links are followed, so a link is described by its target's type and time.
  auto info = fs.metadata(source, platform::FollowLinks::Yes);
  if (!info) return std::unexpected(info.error());
  return describe_entry(archive_name, *info);
}

EntryDescription describe_entry(std::string_view archive_name, const platform::FileInfo& info) {
  EntryDescription entry;
  entry.name = std::string(archive_name);
  // Archive names use forward slashes, e.g. "dir\\a.txt" becomes "dir/a.txt".
  std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
  entry.is_dir = info.type == platform::FileType::Directory;
  // Only non-directories carry data.
  entry.has_data = !entry.is_dir;
  // The platform layer gives the modification time only; creation and access times are
  // not recorded.
  entry.mtime = info.modified;
  return entry;
}

namespace {

// A solid block written into `sink`: its folder, pack size and entries.
struct SinkBlock {
  Folder folder;
  // Bytes that reached the sink, as counted by the chain's bottom counter.
  uint64_t pack_size = 0;
  std::vector<FileEntry> entries;
};

// Encodes the inputs `next` gives into `sink` as one folder of `methods`. The coders are
// made when the first input arrives, so that a block without inputs writes nothing.
std::expected<SinkBlock, SevenZipError> encode_block_into(const MethodList& methods,
                                                          const NextBlockInput& next,
                                                          codec::ByteWriter& sink,
                                                          const codec::EncodeControl& control) {
  SinkBlock block;
  // Empty until the first input arrives.
  std::optional<EncoderChain> chain;
  for (;;) {
    auto input = next();
    // An error from `next` aborts the block; an empty optional ends it.
    if (!input) return std::unexpected(input.error());
    if (!*input) break;
    if (!chain) {
      auto made = EncoderChain::create(methods, sink, control);
      if (!made) return std::unexpected(made.error());
      chain.emplace(std::move(*made));
    }
    auto file = feed(*(*input)->reader, chain->input(), (*input)->entry);
    if (!file) return std::unexpected(file.error());
    block.entries.push_back(std::move(*file));
  }
  // No inputs: no coders were made and nothing went to the sink, so the block has no entries and a
  // zero pack size.
  if (!chain) return block;
  // Finishing the top writer flushes every coder, so the sizes read next are final.
  if (auto finished = io(chain->input().finish()); !finished) return std::unexpected(finished.error());
  block.folder = chain->folder(methods);
  // One substream per fed entry, in feed order.
  block.folder.num_substreams = block.entries.size();
  block.pack_size = chain->pack_size();
  return block;
}

}  // namespace

std::expected<EncodedBlock, SevenZipError> encode_solid_block(const MethodList& methods,
                                                              const NextBlockInput& next,
                                                              const codec::EncodeControl& control) {
  EncodedBlock block;
  // Encoding into memory leaves the archive file untouched; append_block writes the result later.
  PackedDataWriter sink(block.packed);
  auto encoded = encode_block_into(methods, next, sink, control);
  if (!encoded) return std::unexpected(encoded.error());
  block.folder = std::move(encoded->folder);
  // The pack size is not kept; append_block takes it from block.packed.size().
  block.entries = std::move(encoded->entries);
  return block;
}

std::expected<SevenZipArchiveWriter, SevenZipError> SevenZipArchiveWriter::create(
    platform::OutputFile file) {
  SevenZipArchiveWriter writer(std::move(file));
  // Zero bytes hold the signature header's place until finish overwrites them at offset 0, so pack
  // streams start at kSignatureHeaderSize.
  const std::array<uint8_t, kSignatureHeaderSize> reserved{};
  if (auto ok = io(writer.file_.write(reserved)); !ok) return std::unexpected(ok.error());
  return writer;
}

std::expected<MethodList, SevenZipError> SevenZipArchiveWriter::methods_with_fresh_iv(
    const MethodList& methods) const {
  // Works on a copy; only the IVs of AES specs change, while salt and key stay as they were.
  MethodList fresh = methods;
  for (CoderSpec& spec : fresh) {
    if (spec.kind != CoderSpec::Kind::Aes) continue;
    if (auto ok = platform::fill_random(spec.aes.iv); !ok) {
      return std::unexpected(SevenZipError::io_failure(ok.error()));
    }
  }
  return fresh;
}

void SevenZipArchiveWriter::add_empty(const EntryDescription& entry) {
  // Adds only a file record, with no pack stream or folder.
  database_.files.push_back(empty_entry(entry));
}

std::expected<void, SevenZipError> SevenZipArchiveWriter::add_with_data(
    const EntryDescription& entry, codec::ByteReader& data, const codec::EncodeControl& control) {
  // Each call makes one folder holding one substream, with a new IV for every AES coder.
  auto methods = methods_with_fresh_iv(methods_);
  if (!methods) return std::unexpected(methods.error());
  FileSink sink(file_);
  auto chain = EncoderChain::create(*methods, sink, control);
  if (!chain) return std::unexpected(chain.error());
  auto file = feed(data, chain->input(), entry);
  if (!file) return std::unexpected(file.error());
  // On any failure before this point nothing is recorded in database_, though encoded bytes may
  // already be in the file.
  if (auto ok = io(chain->input().finish()); !ok) return ok;
  StreamsInfo& streams = database_.streams;
  streams.pack_sizes.push_back(chain->pack_size());
  streams.folders.push_back(chain->folder(*methods));
  streams.substream_sizes.push_back(file->size);
  streams.substream_crcs.push_back(file->crc);
  database_.files.push_back(std::move(*file));
  return {};
}

std::expected<void, SevenZipError> SevenZipArchiveWriter::append_block(const EncodedBlock& block) {
  // An empty block writes nothing and records nothing.
  if (block.entries.empty()) return {};
  for (const std::vector<uint8_t>& piece : block.packed.pieces) {
    if (auto ok = io(file_.write(piece)); !ok) return ok;
  }
  // The pack size is the total of all pieces just written.
  record_block(block.packed.size(), block.folder, block.entries);
  return {};
}

std::expected<size_t, SevenZipError> SevenZipArchiveWriter::add_block(
    const MethodList& methods, const NextBlockInput& next, const codec::EncodeControl& control) {
  FileSink sink(file_);
  auto block = encode_block_into(methods, next, sink, control);
  if (!block) return std::unexpected(block.error());
  // With no inputs the chain was never made, so nothing reached the file.
  if (block->entries.empty()) return 0;
  record_block(block->pack_size, block->folder, block->entries);
  return block->entries.size();
}

// Records one pack stream and folder, then each entry's size, CRC and file record in block order.
void SevenZipArchiveWriter::record_block(uint64_t pack_size, const Folder& folder,
                                         const std::vector<FileEntry>& entries) {
  StreamsInfo& streams = database_.streams;
  // finish finds stream positions by adding these sizes in order, so they must follow the order of
  // the bytes in the file.
  streams.pack_sizes.push_back(pack_size);
  streams.folders.push_back(folder);
  for (const FileEntry& entry : entries) {
    streams.substream_sizes.push_back(entry.size);
    streams.substream_crcs.push_back(entry.crc);
    database_.files.push_back(entry);
  }
}

std::expected<void, SevenZipError> SevenZipArchiveWriter::finish() {
  // Offset just past the last pack stream: a 32-byte reserve plus streams of 100 and 50 bytes
  // gives 182.
  uint64_t data_end = kSignatureHeaderSize;
  for (uint64_t size : database_.streams.pack_sizes) data_end += size;
  const std::vector<uint8_t> raw = build_header(database_);
  std::vector<uint8_t> next_header = raw;

  const auto aes = std::find_if(methods_.begin(), methods_.end(), [](const CoderSpec& spec) {
    return spec.kind == CoderSpec::Kind::Aes;
  });
  // The header is encrypted only when asked and when the method list has an AES coder; the first
  // such coder is used.
  const bool encrypt = encrypt_header_ && aes != methods_.end();
  // The header is always LZMA-packed with default settings, even when it may end up stored raw.
  auto lzma = codec::encode_lzma(raw, codec::LzmaSettings{});
  if (!lzma) return std::unexpected(SevenZipError::other(lzma.error().text()));
  std::vector<uint8_t> packed = std::move(lzma->packed);
  std::vector<Coder> coders;
  Coder lzma_coder;
  lzma_coder.method = static_cast<uint64_t>(Method::Lzma);
  lzma_coder.properties = lzma->properties;
  coders.push_back(std::move(lzma_coder));
  // Unpacked sizes innermost first: the raw header size for LZMA, then the LZMA output size for
  // AES if present.
  std::vector<uint64_t> sizes = {raw.size()};
  if (encrypt) {
    // The header gets its own IV but the same key and salt as the data.
    auto fresh = methods_with_fresh_iv({*aes});
    if (!fresh) return std::unexpected(fresh.error());
    std::vector<uint8_t> encrypted;
    codec::VectorWriter sink(encrypted);
    auto encoder = codec::SevenZipAesEncoder::create(sink, fresh->front().key, fresh->front().aes.iv);
    if (!encoder) return std::unexpected(SevenZipError::other(encoder.error().text()));
    if (auto ok = io((*encoder)->write(packed)); !ok) return ok;
    if (auto ok = io((*encoder)->finish()); !ok) return ok;
    coders.push_back(folder_coder(fresh->front()));
    sizes.push_back(packed.size());
    packed = std::move(encrypted);
  }
  StreamsInfo header_streams;
  // The packed header goes right after the data, and pack_pos is counted from the end of the
  // signature header.
  header_streams.pack_pos = data_end - kSignatureHeaderSize;
  header_streams.pack_sizes = {packed.size()};
  header_streams.folders.push_back(chain_folder(std::move(coders), std::move(sizes)));
  // The folder CRC covers the raw header, i.e. what decoding yields.
  header_streams.folders.back().crc = codec::crc32_update(0, raw);
  std::vector<uint8_t> record = build_encoded_header(header_streams);
  uint64_t header_offset = data_end;
  // Encrypted headers are always stored encoded. Otherwise raw 500, packed 300 and record 40 give
  // 360 < 500, so encoded; raw 100, packed 70 and record 15 give 105, not below 100, so raw.
  if (encrypt || packed.size() + record.size() + kHeaderSavingThreshold < raw.size()) {
    if (auto ok = io(file_.write(packed)); !ok) return ok;
    header_offset += packed.size();
    next_header = std::move(record);
  }
  // The next header follows at once, either the raw header at data_end or the record after the
  // packed header.
  if (auto ok = io(file_.write(next_header)); !ok) return ok;
  StartHeader start;
  // Start header fields are relative to the end of the signature header and cover exactly the
  // bytes just written.
  start.next_header_offset = header_offset - kSignatureHeaderSize;
  start.next_header_size = next_header.size();
  start.next_header_crc = codec::crc32_update(0, next_header);
  const auto signature = build_signature_header(start);
  // Overwrites the zeroed reserve from create, then closes the file.
  if (auto ok = io(file_.write_at(0, signature)); !ok) return ok;
  return io(file_.close());
}

}  // namespace morvek::sevenzip
