/*
 * Decodes one LZMA2 coder's stream on worker threads. create cuts the stream into independently
 * decodable pieces and starts at most one worker per piece. Each worker claims piece indices in
 * order under mutex_, opens its own input range and decoder, and appends decoded blocks to
 * outputs_[index]. read, on the caller's thread, drains the blocks of piece current_ in order and
 * moves to the next piece once a piece has finished and is empty. room_ wakes workers when memory
 * is freed or current_ advances, and ready_ wakes the reader; the destructor sets stopping_ and
 * joins.
 */
#include "core/sevenzip/sevenzip_parallel_lzma2.h"

#include <algorithm>
#include <cstring>

#include "core/codec/lzma_raw.h"

namespace morvek::sevenzip {
namespace {

// Workers hand their output over in blocks of this size; a worker notices a stop between
// two blocks.
constexpr size_t kBlockSize = size_t{1} << 20;
// The AES-CBC cipher block size in bytes.
constexpr uint64_t kAesBlock = 16;

// Bytes [begin, end) of the LZMA2 coder's input. Through AES-256 (CBC), decryption starts
// at the cipher block holding `begin`, with the cipher block before it as the chaining
// value, so any range can be read without decrypting what comes before it.
class Lzma2InputRange final : public codec::ByteReader {
 public:
  // Without AES, the range reads pack bytes directly. With AES, the range widens to whole cipher
  // blocks, capped at the pack size. For example, begin 100 and end 200 give first 96 and last
  // 208, and the chaining value is ciphertext 80..95. skip_ is then 4.
  static std::expected<std::unique_ptr<Lzma2InputRange>, platform::IoError> open(
      const platform::InputFile& file, const Lzma2Input& input, uint64_t begin, uint64_t end) {
    std::unique_ptr<Lzma2InputRange> range(new Lzma2InputRange());
    if (!input.aes) {
      range->pack_ = std::make_unique<PackReader>(
          file, PackStream{input.pack.offset + begin, end - begin});
      range->sized_.emplace(*range->pack_, end - begin);
      return range;
    }
    const uint64_t first = begin / kAesBlock * kAesBlock;
    const uint64_t last = std::min(input.pack.size, (end + kAesBlock - 1) / kAesBlock * kAesBlock);
    std::array<uint8_t, 16> iv = input.aes->iv;
    if (first > 0) {
      PackReader previous(file, PackStream{input.pack.offset + first - kAesBlock, kAesBlock});
      // The loop fills the chaining value across short reads.
      for (size_t filled = 0; filled < iv.size();) {
        auto got = previous.read(std::span(iv).subspan(filled));
        if (!got) return std::unexpected(got.error());
        filled += *got;
      }
    }
    range->pack_ = std::make_unique<PackReader>(file, PackStream{input.pack.offset + first, last - first});
    auto aes = codec::SevenZipAesDecoder::create(*range->pack_, input.aes->key, iv);
    if (!aes) return std::unexpected(aes.error());
    range->aes_ = std::move(*aes);
    // sized_ stops after exactly end - begin plaintext bytes, counted after the skipped prefix.
    // Trailing block bytes and padding are never returned.
    range->sized_.emplace(*range->aes_, end - begin);
    range->skip_ = static_cast<size_t>(begin - first);
    return range;
  }

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override {
    // The plaintext before `begin` in its cipher block is read and dropped.
    while (skip_ > 0) {
      uint8_t scratch[kAesBlock];
      // A fresh SizedReader bounded to skip_ keeps the skip from consuming any byte that belongs
      // to the range.
      auto got = SizedReader(*aes_, skip_).read(std::span(scratch).first(skip_));
      if (!got) return got;
      skip_ -= *got;
    }
    return sized_->read(out);
  }

  // Reports how many of the range's bytes the decoder left unread, which the piece's end check
  // uses.
  uint64_t unread() const { return sized_->unread(); }

 private:
  Lzma2InputRange() = default;

  std::unique_ptr<PackReader> pack_;
  std::unique_ptr<codec::SevenZipAesDecoder> aes_;
  std::optional<SizedReader> sized_;  // the range's bytes, over the pack or the plaintext
  size_t skip_ = 0;
};

}  // namespace

std::unique_ptr<ParallelLzma2Reader> ParallelLzma2Reader::create(const platform::InputFile& file,
                                                                 const Lzma2Input& input,
                                                                 uint8_t property,
                                                                 uint64_t unpacked_size,
                                                                 unsigned threads) {
  // create refuses fewer than two threads, a dictionary byte above 40 (the LZMA2 maximum), or a
  // stream longer than its pack. The caller then decodes in one piece.
  if (threads < 2 || property > 40 || input.size > input.pack.size) return nullptr;
  // AES must end on a cipher block with no more than the padding after the LZMA2 stream.
  if (input.aes &&
      (input.pack.size % kAesBlock != 0 || input.pack.size - input.size >= kAesBlock)) {
    return nullptr;
  }
  // find_lzma2_pieces reads chunk headers at arbitrary offsets through this lambda. Each call
  // opens a new range whose end is clamped to input.size, so AES padding is never read as stream
  // bytes.
  auto read_at = [&](uint64_t offset,
                     std::span<uint8_t> out) -> std::expected<size_t, platform::IoError> {
    const uint64_t end = offset + std::min<uint64_t>(out.size(), input.size - offset);
    auto range = Lzma2InputRange::open(file, input, offset, end);
    if (!range) return std::unexpected(range.error());
    return (*range)->read(out);
  };
  auto pieces = codec::find_lzma2_pieces(read_at, input.size, unpacked_size, kMinLzma2Piece,
                                          kMinLzma2PiecePacked);
  if (pieces.size() < 2) return nullptr;
  // The last piece runs to the end of the stream: the end mark and whatever follows it are
  // its to check.
  pieces.back().packed_size = input.size - pieces.back().packed_offset;
  std::unique_ptr<ParallelLzma2Reader> reader(
      new ParallelLzma2Reader(file, input, property, std::move(pieces)));
  // The claim window lets workers run ahead of current_ by at most 2 * threads pieces. With 4
  // threads, pieces current_ through current_ + 7 may be claimed.
  const size_t count = std::min<size_t>(threads, reader->pieces_.size());
  reader->claim_window_ = size_t{2} * threads;
  for (size_t i = 0; i < count; ++i) reader->workers_.emplace_back([r = reader.get()] { r->work(); });
  return reader;
}

// outputs_ gets one slot per piece. This relies on pieces_ being declared, and therefore
// initialised, before outputs_.
ParallelLzma2Reader::ParallelLzma2Reader(const platform::InputFile& file, const Lzma2Input& input,
                                         uint8_t property, std::vector<codec::Lzma2Piece> pieces)
    : file_(file),
      input_(input),
      property_(property),
      pieces_(std::move(pieces)),
      outputs_(pieces_.size()) {}

// stopping_ is set under the lock so that no waiting worker misses it. Workers blocked in work or
// wait_for_room return. A worker in the middle of a block stops at its next wait.
ParallelLzma2Reader::~ParallelLzma2Reader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ParallelLzma2Reader::work() {
  for (;;) {
    size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] {
        return stopping_ || next_claim_ == pieces_.size() || next_claim_ < current_ + claim_window_;
      });
      // next_claim_ also equals the piece count after any piece fails, because finish_piece sets
      // it there.
      if (stopping_ || next_claim_ == pieces_.size()) return;
      index = next_claim_++;
    }
    decode_piece(index);
  }
}

bool ParallelLzma2Reader::wait_for_room(size_t index) {
  std::unique_lock lock(mutex_);
  // The current piece may always queue up to two blocks beyond the limit. Otherwise, later pieces
  // that filled the limit would leave the reader waiting forever on a piece that cannot add
  // output.
  room_.wait(lock, [&] {
    return stopping_ || queued_bytes_ + kBlockSize <= kLzma2DecodedAheadLimit ||
           (index == current_ && outputs_[index].blocks.size() < 2);
  });
  return !stopping_;
}

void ParallelLzma2Reader::finish_piece(size_t index, std::optional<platform::IoError> error) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    outputs_[index].finished = true;
    outputs_[index].error = std::move(error);
    // Pieces after a failed one will never be read.
    if (outputs_[index].error) next_claim_ = pieces_.size();
    // Only the reader's current piece needs a wake-up. A later piece's finished flag is seen when
    // read reaches it.
    wake = index == current_;
  }
  if (wake) ready_.notify_one();
}

void ParallelLzma2Reader::decode_piece(size_t index) {
  const codec::Lzma2Piece& piece = pieces_[index];
  auto range = Lzma2InputRange::open(file_, input_, piece.packed_offset,
                                     piece.packed_offset + piece.packed_size);
  if (!range) return finish_piece(index, range.error());
  auto decoder = codec::LzmaRawDecoder::create(**range, codec::LzmaKind::Lzma2,
                                               std::span(&property_, 1), piece.unpacked_size);
  if (!decoder) return finish_piece(index, decoder.error());
  uint64_t remaining = piece.unpacked_size;
  while (remaining > 0) {
    // The worker waits before allocating each block, so memory is reserved only once there is
    // room.
    if (!wait_for_room(index)) return;
    std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(kBlockSize, remaining)));
    std::optional<platform::IoError> error;
    size_t filled = 0;
    while (filled < block.size()) {
      auto got = (*decoder)->read(std::span(block).subspan(filled));
      if (!got) {
        error = got.error();
        break;
      }
      // A decoder that yields nothing before the piece's declared size is reported as truncated
      // data.
      if (*got == 0) {
        error = codec::codec_error("datos LZMA truncados");
        break;
      }
      filled += *got;
    }
    // A partial block is still queued before the error. The reader thus gets exactly the bytes
    // that one thread would have produced before failing.
    block.resize(filled);
    remaining -= filled;
    if (filled > 0) {
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        outputs_[index].blocks.push_back(std::move(block));
        queued_bytes_ += filled;
        wake = index == current_;
      }
      if (wake) ready_.notify_one();
    }
    if (error) return finish_piece(index, std::move(error));
  }
  // Once all output is decoded, the piece's end is checked as in the one-thread chain, using the
  // bytes its range left unread.
  auto end = (*decoder)->end_of_input();
  if (!end) return finish_piece(index, end.error());
  finish_piece(index, stream_end_failure(*end, (*range)->unread(), 0));
}

std::expected<size_t, platform::IoError> ParallelLzma2Reader::read(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  for (;;) {
    // Buffered bytes are handed out before any stored failure, so every byte decoded before an
    // error is delivered.
    if (block_pos_ < block_.size()) {
      const size_t n = std::min(out.size(), block_.size() - block_pos_);
      std::memcpy(out.data(), block_.data() + block_pos_, n);
      block_pos_ += n;
      return n;
    }
    if (failure_) return std::unexpected(*failure_);
    // current_ reaches the piece count only after every piece finished cleanly; 0 marks the end.
    if (current_ == pieces_.size()) return 0;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] {
        return !outputs_[current_].blocks.empty() || outputs_[current_].finished;
      });
      PieceOutput& output = outputs_[current_];
      if (!output.blocks.empty()) {
        block_ = std::move(output.blocks.front());
        output.blocks.pop_front();
        queued_bytes_ -= block_.size();
        block_pos_ = 0;
      } else if (output.error) {
        failure_ = output.error;
      } else {
        // The current piece is finished, empty and without error, so the reader moves to the next
        // piece.
        ++current_;
      }
    }
    // room_ is notified after every step. Taking a block lowers queued_bytes_, and advancing
    // current_ moves both the claim window and the current-piece exception.
    room_.notify_all();
  }
}

std::expected<codec::InputEnd, platform::IoError> ParallelLzma2Reader::end_of_input() {
  // Reading on hands out any failure still to come; a byte would be more than declared.
  uint8_t scratch[1];
  auto got = read(scratch);
  if (!got) return std::unexpected(got.error());
  return codec::InputEnd{*got == 0, 0};
}

}  // namespace morvek::sevenzip
