// The 7z AES-256 coder (method 06 F1 07 01): AES-256 in CBC mode whose key is derived
// from the password by iterated SHA-256, with its coder properties. Over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/codec/stream_codec.h"
#include "platform/io_error.h"

namespace morvek::codec {

// The key derivation hashes 2^power rounds. Archives asking for more than 2^24 rounds
// (about a second of work per key on a fast machine) are refused: a hostile header could
// otherwise hold a reader for hours. 7-Zip writes 19.
inline constexpr uint32_t kSevenZipAesMaxCyclesPower = 24;
// The power our writer uses.
inline constexpr uint32_t kSevenZipAesWriteCyclesPower = 19;
// The special power that means "no hashing": the key is salt and password, zero-padded.
inline constexpr uint32_t kSevenZipAesNoHashPower = 0x3F;

using SevenZipAesKey = std::array<uint8_t, 32>;

struct SevenZipAesParams {
  uint32_t cycles_power = kSevenZipAesWriteCyclesPower;
  std::vector<uint8_t> salt;        // 0 to 16 bytes
  std::array<uint8_t, 16> iv = {};  // shorter IVs are zero-padded

  friend bool operator==(const SevenZipAesParams&, const SevenZipAesParams&) = default;
};

// Reads the coder properties. Errors (a text): malformed properties, or a work factor
// above kSevenZipAesMaxCyclesPower.
std::expected<SevenZipAesParams, std::string> parse_sevenzip_aes_properties(
    std::span<const uint8_t> properties);

// The coder properties for `params` (salt and the full 16-byte IV).
std::vector<uint8_t> sevenzip_aes_properties(const SevenZipAesParams& params);

// Derives the key from the password as UTF-16LE bytes. Errors: the work factor bound.
std::expected<SevenZipAesKey, std::string> derive_sevenzip_aes_key(
    std::span<const uint8_t> password_utf16le, std::span<const uint8_t> salt,
    uint32_t cycles_power);

// Decrypts `source` (a whole number of 16-byte blocks; a tail that is not is an error).
// The output keeps the encoder's zero padding: the caller cuts it at the unpacked size.
// `source` must outlive the decoder. Not thread-safe.
//
// end_of_input: reads on until the source ends or two cipher blocks are held beyond the
// output; the stream ends when the source has ended on a block boundary. `unused` counts
// the bytes held beyond the output: the padding, or more.
class SevenZipAesDecoder final : public StreamDecoder {
 public:
  static std::expected<std::unique_ptr<SevenZipAesDecoder>, platform::IoError> create(
      ByteReader& source, const SevenZipAesKey& key, const std::array<uint8_t, 16>& iv);
  ~SevenZipAesDecoder() override;

  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override;
  std::expected<InputEnd, platform::IoError> end_of_input() override;

 private:
  struct State;
  SevenZipAesDecoder(ByteReader& source, std::unique_ptr<State> state);

  ByteReader& source_;
  std::unique_ptr<State> state_;
};

// Encrypts into `out`; finish() pads the last block with zeros, then finishes `out`.
// `out` must outlive the encoder. Not thread-safe.
class SevenZipAesEncoder final : public ByteWriter {
 public:
  static std::expected<std::unique_ptr<SevenZipAesEncoder>, platform::IoError> create(
      ByteWriter& out, const SevenZipAesKey& key, const std::array<uint8_t, 16>& iv);
  ~SevenZipAesEncoder() override;

  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override;
  std::expected<void, platform::IoError> finish() override;

 private:
  struct State;
  SevenZipAesEncoder(ByteWriter& out, std::unique_ptr<State> state);

  ByteWriter& out_;
  std::unique_ptr<State> state_;
};

}  // namespace morvek::codec
