// WinZip AES encryption (AE-1 and AE-2): PBKDF2-HMAC-SHA1 key derivation with 1000
// rounds, a 2-byte password verifier, AES in counter mode with a little-endian counter
// starting at 1, and HMAC-SHA1 over the encrypted bytes cut to 10 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/aes.h"
#include "core/codec/hmac.h"

namespace morvek::codec {

// The strength byte of the zip extra field: 1, 2 and 3 for 128-, 192- and 256-bit keys.
enum class AesStrength : uint8_t { Aes128 = 1, Aes192 = 2, Aes256 = 3 };

inline constexpr uint32_t kWinZipAesIterations = 1000;
inline constexpr size_t kWinZipAesVerifierSize = 2;
inline constexpr size_t kWinZipAesMacSize = 10;

size_t winzip_aes_key_size(AesStrength strength);
// The salt is half the key's size.
size_t winzip_aes_salt_size(AesStrength strength);

// What the key derivation gives for one entry: the AES key, the HMAC key and the
// verifier, in that order (2 × key size + 2 bytes).
struct WinZipAesKey {
  AesStrength strength = AesStrength::Aes256;
  std::array<uint8_t, 2 * 32 + kWinZipAesVerifierSize> bytes{};

  std::span<const uint8_t> aes_key() const;
  std::span<const uint8_t> hmac_key() const;
  std::span<const uint8_t, kWinZipAesVerifierSize> verifier() const;
};

// PBKDF2-HMAC-SHA1 with 1000 rounds over `password` and `salt`, which must have
// winzip_aes_salt_size(strength) bytes. Costs about 4,000 to 8,000 SHA-1 blocks: callers
// with many entries may run it ahead on other threads. Thread-safe.
std::expected<WinZipAesKey, std::string> derive_winzip_aes_key(std::string_view password,
                                                               std::span<const uint8_t> salt,
                                                               AesStrength strength);

// One entry's cipher. Encrypting: process() encrypts in place, then authenticates the
// result. Decrypting: process() authenticates the bytes as given, then decrypts in place.
// Move-only; one thread at a time.
class WinZipAesCipher {
 public:
  enum class Direction { Encrypt, Decrypt };

  // `salt` must have winzip_aes_salt_size(strength) bytes.
  static std::expected<WinZipAesCipher, std::string> create(std::string_view password,
                                                            std::span<const uint8_t> salt,
                                                            AesStrength strength,
                                                            Direction direction);
  // The same from a key already derived.
  static std::expected<WinZipAesCipher, std::string> create(const WinZipAesKey& key,
                                                            Direction direction);

  // The verifier the key derivation gave; stored after the salt.
  const std::array<uint8_t, kWinZipAesVerifierSize>& verifier() const { return verifier_; }

  std::expected<void, std::string> process(std::span<uint8_t> data);

  // The first 10 bytes of the HMAC over every byte processed. The cipher is spent afterwards.
  std::expected<std::array<uint8_t, kWinZipAesMacSize>, std::string> authentication_code();

 private:
  WinZipAesCipher(AesEcbEncryptor aes, HmacSha1 hmac, Direction direction)
      : aes_(std::move(aes)), hmac_(std::move(hmac)), direction_(direction) {}
  std::expected<void, std::string> apply_keystream(std::span<uint8_t> data);

  AesEcbEncryptor aes_;
  HmacSha1 hmac_;
  Direction direction_;
  std::array<uint8_t, kWinZipAesVerifierSize> verifier_{};
  std::array<uint8_t, kAesBlockSize> counter_{};  // little-endian block number
  std::vector<uint8_t> keystream_;                // unused keystream is keystream_[used_..]
  size_t used_ = 0;
  std::vector<uint8_t> counters_;
};

}  // namespace morvek::codec
