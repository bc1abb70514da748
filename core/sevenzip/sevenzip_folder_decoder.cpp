/*
 * Builds and runs the decoding chain of one 7z folder. FolderReader::create records each coder's
 * first global in and out stream index, then Builder walks the coder graph backwards from the main
 * out stream. Each out stream becomes a SizedReader over a coder's decoder. Each in stream either
 * follows a bind pair to another coder's out stream or becomes a PackReader over a slice of the
 * file. FolderReader::readers_ owns every reader, and coder_ends_ lists the coders in the order
 * they were built, inner ones first. FolderReader::read serves the output and, at its last byte,
 * check_end asks each coder, outermost first, whether its stream ended cleanly.
 */
#include "core/sevenzip/sevenzip_folder_decoder.h"

#include <algorithm>
#include <cstdio>

#include "core/codec/bcj2.h"
#include "core/codec/branch_filters.h"
#include "core/codec/bzip2_decoder.h"
#include "core/codec/delta.h"
#include "core/codec/inflate.h"
#include "core/codec/lzma_raw.h"
#include "core/codec/ppmd.h"
#include "core/sevenzip/sevenzip_format.h"
#include "core/sevenzip/sevenzip_parallel_lzma2.h"

namespace morvek::sevenzip {
namespace {

// How many bytes InflateReader pulls from its source per read into its buffer.
constexpr size_t kInflateInputSize = 32 * 1024;
// AES works in 16-byte blocks, so a coder may leave at most 15 padding bytes unused.
constexpr uint64_t kAesBlockSize = 16;

// Raw Deflate as a decoder.
class InflateReader final : public codec::StreamDecoder {
 public:
  InflateReader(codec::ByteReader& source, codec::InflateDecoder decoder)
      : source_(source), decoder_(std::move(decoder)) {}

  // Keeps feeding the unconsumed part of the buffer to the decoder until it produces bytes,
  // refilling through fill() once the buffer is used up. A step that consumes nothing after the
  // source has ended, while the decoder is still unfinished, means the Deflate data stops before
  // its final block.
  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override {
    if (out.empty()) return 0;
    for (;;) {
      if (decoder_.finished()) return 0;
      if (auto filled = fill(); !filled) return std::unexpected(filled.error());
      auto step = decoder_.decode(std::span(input_).subspan(start_, end_ - start_), out);
      if (!step) return std::unexpected(codec::codec_error(step.error()));
      start_ += step->consumed;
      if (step->produced > 0) return step->produced;
      if (ended_ && step->consumed == 0 && !decoder_.finished()) {
        return std::unexpected(codec::codec_error("datos Deflate truncados"));
      }
    }
  }

  // The stream ends with its final block; zlib takes the bits that pad its last byte.
  std::expected<codec::InputEnd, platform::IoError> end_of_input() override {
    uint8_t scratch[1];
    while (!decoder_.finished()) {
      if (auto filled = fill(); !filled) return std::unexpected(filled.error());
      auto step = decoder_.decode(std::span(input_).subspan(start_, end_ - start_), scratch);
      // Any byte produced here lies beyond the declared output. That, a decode error, or input
      // running out before the final block all report the stream as not ended, and
      // stream_end_failure turns this into an error.
      if (!step || step->produced > 0 || (ended_ && step->consumed == 0 && !decoder_.finished())) {
        return codec::InputEnd{false, end_ - start_};
      }
      start_ += step->consumed;
    }
    // `unused` counts only buffered bytes; bytes still held by the source are added by check_end
    // through the inputs' unread().
    return codec::InputEnd{true, end_ - start_};
  }

 private:
  // Reads more input once all of it is used.
  std::expected<void, platform::IoError> fill() {
    // Only reads when every buffered byte has been consumed and the source has not yet returned 0.
    // A 0-byte read sets ended_ for good, so later calls never read again.
    if (start_ != end_ || ended_) return {};
    auto got = source_.read(input_);
    if (!got) return std::unexpected(got.error());
    start_ = 0;
    end_ = *got;
    ended_ = *got == 0;
    return {};
  }

  codec::ByteReader& source_;
  codec::InflateDecoder decoder_;
  std::vector<uint8_t> input_ = std::vector<uint8_t>(kInflateInputSize);
  size_t start_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
};

// Formats a method id in hex for error messages; for example 0x21 gives "21".
std::string method_text(uint64_t method) {
  char text[32];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(method));
  return text;
}

// Gives the codec's filter for each branch-converter method id; nullopt for any other method, so
// make_decoder moves on to its next case.
std::optional<codec::BranchFilter> branch_filter_of(uint64_t method) {
  switch (static_cast<Method>(method)) {
    case Method::X86: return codec::BranchFilter::X86;
    case Method::PowerPc: return codec::BranchFilter::PowerPc;
    case Method::Ia64: return codec::BranchFilter::Ia64;
    case Method::Arm: return codec::BranchFilter::Arm;
    case Method::ArmThumb: return codec::BranchFilter::ArmThumb;
    case Method::Sparc: return codec::BranchFilter::Sparc;
    case Method::Arm64: return codec::BranchFilter::Arm64;
    default: return std::nullopt;
  }
}

}  // namespace

// Reads at pack offset plus done_, capped at what is left of the pack stream. For example, with
// size 100, done_ 90 and a 32-byte span, want is 10. A 0-byte positioned read while bytes remain
// means the file is shorter than the pack stream says, which is an error; 0 is returned only once
// the stream is used up.
std::expected<size_t, platform::IoError> PackReader::read(std::span<uint8_t> out) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), pack_.size - done_));
  if (want == 0) return 0;
  auto got = file_.read_at(pack_.offset + done_, out.first(want));
  if (!got) return got;
  if (*got == 0) return std::unexpected(codec::codec_error("archivo 7z truncado"));
  done_ += *got;
  return got;
}

// Caps each read at remaining_. For example, with remaining_ 5 and a 64-byte span it asks the
// source for 5 bytes. The source ending early is an error, so a 0 return always means the declared
// size was reached.
std::expected<size_t, platform::IoError> SizedReader::read(std::span<uint8_t> out) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining_));
  if (want == 0) return 0;
  auto got = source_.read(out.first(want));
  if (!got) return got;
  if (*got == 0) return std::unexpected(codec::codec_error("datos 7z truncados"));
  remaining_ -= *got;
  return got;
}

// An empty password counts as none. The UTF-16LE form is kept because the key derivation takes it.
KeyCache::KeyCache(std::string_view password)
    : has_password_(!password.empty()), password_utf16le_(utf16le_from_utf8(password)) {}

// Cached by the pair (salt, cycles_power), so folders sharing AES parameters derive the key once.
// Failed derivations are not stored, and a missing password is reported before the cache is
// consulted.
std::expected<codec::SevenZipAesKey, SevenZipError> KeyCache::key(
    const codec::SevenZipAesParams& params) {
  if (!has_password_) return std::unexpected(SevenZipError::password_required());
  auto id = std::make_pair(params.salt, params.cycles_power);
  if (auto found = keys_.find(id); found != keys_.end()) return found->second;
  auto key = codec::derive_sevenzip_aes_key(password_utf16le_, params.salt, params.cycles_power);
  if (!key) return std::unexpected(SevenZipError::other(key.error()));
  keys_.emplace(std::move(id), *key);
  return *key;
}

std::optional<platform::IoError> stream_end_failure(const codec::InputEnd& end, uint64_t unread,
                                                    uint64_t max_unused) {
  if (!end.ended) return codec::codec_error("final de flujo 7z dañado");
  // Checks end.unused first, so the subtraction below cannot wrap. For example, with max_unused
  // 15, end.unused 10 and unread 6: 6 > 15 − 10 fails; with unread 5 it passes.
  if (end.unused > max_unused || unread > max_unused - end.unused) {
    return codec::codec_error("datos sobrantes tras el final de un flujo 7z");
  }
  return std::nullopt;
}

bool folder_is_encrypted(const Folder& folder) {
  return std::any_of(folder.coders.begin(), folder.coders.end(), [](const Coder& coder) {
    return coder.method == static_cast<uint64_t>(Method::Aes);
  });
}

// Temporary state for create. first_in and first_out hold each coder's first global stream index.
// keep hands a reader to owner.readers_ and returns a raw pointer that stays valid as long as the
// FolderReader.
struct FolderReader::Builder {
  const platform::InputFile& file;
  const Folder& folder;
  std::span<const PackStream> packs;
  KeyCache& keys;
  unsigned threads;
  FolderReader& owner;
  std::vector<uint64_t> first_in, first_out;

  template <typename R>
  R* keep(std::unique_ptr<R> reader) {
    R* raw = reader.get();
    owner.readers_.push_back(std::move(reader));
    return raw;
  }

  // A bind pair feeding this stream takes precedence over a pack stream. Following it increases
  // depth so out_stream can detect cycles. Position k in packed_streams selects packs[k]; a k
  // beyond packs ends in the "no source" error.
  std::expected<BoundedReader*, SevenZipError> in_stream(uint64_t index, size_t depth) {
    for (const BindPair& pair : folder.bind_pairs) {
      if (pair.in_index == index) return out_stream(pair.out_index, depth + 1);
    }
    for (size_t k = 0; k < folder.packed_streams.size(); ++k) {
      if (folder.packed_streams[k] != index) continue;
      if (k >= packs.size()) break;
      return keep(std::make_unique<PackReader>(file, packs[k]));
    }
    return std::unexpected(SevenZipError::other("bloque 7z con flujo sin origen"));
  }

  std::expected<BoundedReader*, SevenZipError> out_stream(uint64_t index, size_t depth) {
    // A chain that passes through more coders than the folder has must revisit one, so the graph
    // has a cycle.
    if (depth > folder.coders.size()) {
      return std::unexpected(SevenZipError::other("bloque 7z con enlaces circulares"));
    }
    const size_t c = coder_of_out(index);
    if (c == folder.coders.size()) return std::unexpected(SevenZipError::other("bloque 7z dañado"));
    const Coder& coder = folder.coders[c];
    if (coder.num_out_streams != 1) {
      return std::unexpected(SevenZipError::unsupported("método de compresión no soportado: " +
                                                        method_text(coder.method)));
    }
    // coder_of_out found a coder, so index is below the total number of out streams, which create
    // checked equals unpack_sizes.size().
    const uint64_t size = folder.unpack_sizes[index];
    // The parallel reader reads its pack stream itself, so no input readers are recorded and
    // nothing may be left unused.
    if (auto parallel = parallel_lzma2(c, size)) {
      owner.parallel_pieces_ += parallel->piece_count();
      codec::StreamDecoder* decoder = keep(std::move(parallel));
      owner.coder_ends_.push_back({decoder, {}, 0});
      return keep(std::make_unique<SizedReader>(*decoder, size));
    }
    std::vector<BoundedReader*> inputs;
    for (uint64_t i = 0; i < coder.num_in_streams; ++i) {
      auto input = in_stream(first_in[c] + i, depth);
      if (!input) return std::unexpected(input.error());
      inputs.push_back(*input);
    }
    codec::ByteReader* output = nullptr;
    codec::StreamDecoder* decoder = nullptr;
    // Copy with a single input passes that input on without a decoder; check_end then only
    // requires the input to be drained.
    if (coder.method == static_cast<uint64_t>(Method::Copy) && inputs.size() == 1) {
      output = inputs[0];
    } else {
      auto made = make_decoder(coder, inputs, size);
      if (!made) return std::unexpected(made.error());
      output = decoder = *made;
    }
    // AES leaves the padding of its last cipher block.
    const uint64_t max_unused =
        coder.method == static_cast<uint64_t>(Method::Aes) ? kAesBlockSize - 1 : 0;
    owner.coder_ends_.push_back({decoder, std::move(inputs), max_unused});
    return keep(std::make_unique<SizedReader>(*output, size));
  }

  // The coder that owns out stream `index`; folder.coders.size() when none does.
  size_t coder_of_out(uint64_t index) const {
    size_t c = 0;
    while (c < folder.coders.size() && index >= first_out[c] + folder.coders[c].num_out_streams) ++c;
    return c;
  }

  // The pack stream that in stream `index` reads directly, when it does.
  std::optional<PackStream> direct_pack(uint64_t index) const {
    for (const BindPair& pair : folder.bind_pairs) {
      if (pair.in_index == index) return std::nullopt;
    }
    for (size_t k = 0; k < folder.packed_streams.size() && k < packs.size(); ++k) {
      if (folder.packed_streams[k] == index) return packs[k];
    }
    return std::nullopt;
  }

  // What an LZMA2 coder reading in stream `index` reads, when it is a pack stream or
  // AES-256 over one. Anything unusual is left to the sequential chain, which reports it.
  std::optional<Lzma2Input> lzma2_input(uint64_t index) {
    if (auto pack = direct_pack(index)) return Lzma2Input{*pack, pack->size, std::nullopt};
    const auto pair = std::find_if(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                                   [&](const BindPair& p) { return p.in_index == index; });
    if (pair == folder.bind_pairs.end()) return std::nullopt;
    const size_t a = coder_of_out(pair->out_index);
    if (a == folder.coders.size() || pair->out_index >= folder.unpack_sizes.size()) {
      return std::nullopt;
    }
    const Coder& aes = folder.coders[a];
    if (aes.method != static_cast<uint64_t>(Method::Aes) || aes.num_in_streams != 1 ||
        aes.num_out_streams != 1) {
      return std::nullopt;
    }
    auto pack = direct_pack(first_in[a]);
    auto params = codec::parse_sevenzip_aes_properties(aes.properties);
    if (!pack || !params) return std::nullopt;
    auto key = keys.key(*params);
    // A missing password or a failed derivation falls back to the sequential chain, where
    // make_decoder reports the same error from keys.key.
    if (!key) return std::nullopt;
    // The LZMA2 input size is the AES coder's unpacked size, not the pack size, since the pack may
    // carry padding.
    return Lzma2Input{*pack, folder.unpack_sizes[pair->out_index],
                      Lzma2Input::Aes{*key, params->iv}};
  }

  // Coder `c` decoded on several threads, when it is LZMA2 over a stream that splits.
  std::unique_ptr<ParallelLzma2Reader> parallel_lzma2(size_t c, uint64_t size) {
    const Coder& coder = folder.coders[c];
    // Needs at least two threads, and an LZMA2 coder with one input and exactly one property byte.
    if (threads < 2 || coder.method != static_cast<uint64_t>(Method::Lzma2) ||
        coder.num_in_streams != 1 || coder.properties.size() != 1) {
      return nullptr;
    }
    auto input = lzma2_input(first_in[c]);
    if (!input) return nullptr;
    // A null result sends out_stream to the sequential chain.
    return ParallelLzma2Reader::create(file, *input, coder.properties[0], size, threads);
  }

  // Creates the decoder for one coder and hands it to readers_ through keep. BCJ2 needs exactly
  // four inputs; every other method needs exactly one.
  std::expected<codec::StreamDecoder*, SevenZipError> make_decoder(
      const Coder& coder, const std::vector<BoundedReader*>& in, uint64_t size) {
    const auto method = static_cast<Method>(coder.method);
    auto unsupported = [&] {
      return std::unexpected(SevenZipError::unsupported("método de compresión no soportado: " +
                                                        method_text(coder.method)));
    };
    auto bad_properties = [] {
      return std::unexpected(SevenZipError::other("propiedades de códec 7z no válidas"));
    };
    if (method == Method::Bcj2) {
      if (in.size() != 4) return unsupported();
      return keep(codec::Bcj2Decoder::create(*in[0], *in[1], *in[2], *in[3], size));
    }
    if (in.size() != 1) return unsupported();
    codec::ByteReader& source = *in[0];
    const auto& props = coder.properties;
    if (method == Method::Lzma || method == Method::Lzma2) {
      auto decoder = codec::LzmaRawDecoder::create(
          source, method == Method::Lzma ? codec::LzmaKind::Lzma : codec::LzmaKind::Lzma2, props,
          size);
      if (!decoder) return std::unexpected(SevenZipError::other(decoder.error().text()));
      return keep(std::move(*decoder));
    }
    if (method == Method::Ppmd) {
      auto decoder = codec::PpmdDecoder::create(source, props, size);
      if (!decoder) return std::unexpected(SevenZipError::other(decoder.error().text()));
      return keep(std::move(*decoder));
    }
    if (auto filter = branch_filter_of(coder.method)) {
      // The optional start offset is four little-endian property bytes; for example 00 10 00 00
      // gives 0x1000. With no properties it is 0, and any other length is rejected.
      uint32_t start = 0;
      if (props.size() == 4) {
        start = uint32_t{props[0]} | uint32_t{props[1]} << 8 | uint32_t{props[2]} << 16 |
                uint32_t{props[3]} << 24;
      } else if (!props.empty()) {
        return bad_properties();
      }
      return keep(codec::BranchFilterDecoder::create(source, *filter, start));
    }
    if (method == Method::Delta) {
      if (props.size() != 1) return bad_properties();
      // The delta distance is the property byte plus one, so 0 means 1 and 255 means 256.
      return keep(std::make_unique<codec::DeltaDecoder>(source, uint32_t{props[0]} + 1));
    }
    if (method == Method::Deflate) {
      auto decoder = codec::InflateDecoder::create();
      if (!decoder) return std::unexpected(SevenZipError::other(decoder.error()));
      return keep(std::make_unique<InflateReader>(source, std::move(*decoder)));
    }
    if (method == Method::Bzip2) {
      auto decoder = codec::Bzip2Decoder::create(source);
      if (!decoder) return std::unexpected(SevenZipError::other(decoder.error().text()));
      return keep(std::move(*decoder));
    }
    if (method == Method::Aes) {
      auto params = codec::parse_sevenzip_aes_properties(props);
      if (!params) return std::unexpected(SevenZipError::other(params.error()));
      auto key = keys.key(*params);
      if (!key) return std::unexpected(key.error());
      auto decoder = codec::SevenZipAesDecoder::create(source, *key, params->iv);
      if (!decoder) return std::unexpected(SevenZipError::other(decoder.error().text()));
      return keep(std::move(*decoder));
    }
    return unsupported();
  }
};

FolderReader::~FolderReader() = default;

// Prefix sums give each coder's first stream numbers. For example, coders with (2 in, 1 out) and
// (1 in, 1 out) give first_in {0, 2} and first_out {0, 1}. unpack_sizes must hold one size per out
// stream, which out_stream relies on. On any error the partly built reader is destroyed together
// with everything it owns.
std::expected<std::unique_ptr<FolderReader>, SevenZipError> FolderReader::create(
    const platform::InputFile& file, const Folder& folder, std::span<const PackStream> packs,
    KeyCache& keys, unsigned threads) {
  std::unique_ptr<FolderReader> reader(new FolderReader());
  Builder builder{file, folder, packs, keys, threads, *reader, {}, {}};
  uint64_t in = 0;
  uint64_t out = 0;
  for (const Coder& coder : folder.coders) {
    builder.first_in.push_back(in);
    builder.first_out.push_back(out);
    in += coder.num_in_streams;
    out += coder.num_out_streams;
  }
  if (folder.unpack_sizes.size() != out) {
    return std::unexpected(SevenZipError::other("bloque 7z dañado"));
  }
  auto output = builder.out_stream(folder.main_out_stream(), 0);
  if (!output) return std::unexpected(output.error());
  reader->output_ = *output;
  return reader;
}

std::expected<size_t, platform::IoError> FolderReader::read(std::span<uint8_t> out) {
  // The last byte is read on its own, after all the others: a failure of the check it
  // brings then comes at the same byte whatever the sizes of the reads.
  const uint64_t unread = output_->unread();
  // For example, with 10 bytes unread and a 64-byte span it reads at most 9. The next call, with 1
  // unread, reads that byte alone, and only then does unread reach 0.
  if (unread > 1 && out.size() >= unread) out = out.first(static_cast<size_t>(unread - 1));
  auto got = output_->read(out);
  // end_checked_ makes the check run once; reads after the end return 0 without rechecking.
  if (!got || *got == 0 || end_checked_ || output_->unread() > 0) return got;
  end_checked_ = true;
  if (auto ended = check_end(); !ended) return std::unexpected(ended.error());
  return got;
}

std::expected<void, platform::IoError> FolderReader::check_end() {
  // Outer coders first: ending one may read the end of what an inner one gives it.
  for (auto coder = coder_ends_.rbegin(); coder != coder_ends_.rend(); ++coder) {
    // Copy has no decoder, so it counts as ended with nothing unused, and only its input must be
    // drained.
    codec::InputEnd end{true, 0};
    if (coder->decoder) {
      auto got = coder->decoder->end_of_input();
      if (!got) return std::unexpected(got.error());
      end = *got;
    }
    uint64_t unread = 0;
    // Bytes the coder never pulled from its inputs count together with those it left unused.
    for (const BoundedReader* input : coder->inputs) unread += input->unread();
    if (auto failure = stream_end_failure(end, unread, coder->max_unused)) {
      return std::unexpected(std::move(*failure));
    }
  }
  return {};
}

}  // namespace morvek::sevenzip
