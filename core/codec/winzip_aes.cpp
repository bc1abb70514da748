/*
 * Derives one entry's WinZip AES key material and runs its cipher. PBKDF2 output is cut into an
 * AES key, an HMAC key and a verifier, at offsets set by the strength. The keystream comes from
 * AES over a little-endian counter and is XORed into the data. HMAC-SHA1 always covers the
 * encrypted bytes: after the XOR when encrypting, before it when decrypting. Keystream left over
 * from one call is used by the next, so any split of the data yields the same bytes.
 */
#include "core/codec/winzip_aes.h"

#include <algorithm>

#include "core/codec/pbkdf2.h"

namespace morvek::codec {
namespace {

// Keystream is made this many blocks at a time, so one AES call covers a whole read.
constexpr size_t kKeystreamBlocks = 4096;

// Byte 0 is least significant, and a byte that wraps to 0 carries into the next: ff 00 … becomes
// 00 01 ….
void increment_little_endian(std::array<uint8_t, kAesBlockSize>& counter) {
  for (uint8_t& byte : counter) {
    if (++byte != 0) break;
  }
}

}  // namespace

size_t winzip_aes_key_size(AesStrength strength) {
  switch (strength) {
    case AesStrength::Aes128: return 16;
    case AesStrength::Aes192: return 24;
    case AesStrength::Aes256: return 32;
  }
  // Reached only for a value outside the three named strengths, which gets the 256-bit size.
  return 32;
}

size_t winzip_aes_salt_size(AesStrength strength) { return winzip_aes_key_size(strength) / 2; }

std::span<const uint8_t> WinZipAesKey::aes_key() const {
  return std::span(bytes).first(winzip_aes_key_size(strength));
}

std::span<const uint8_t> WinZipAesKey::hmac_key() const {
  const size_t size = winzip_aes_key_size(strength);
  return std::span(bytes).subspan(size, size);
}

std::span<const uint8_t, kWinZipAesVerifierSize> WinZipAesKey::verifier() const {
  // The verifier follows both keys: for Aes128 it is bytes 32 and 33. The array is sized for
  // Aes256 (66 bytes), so smaller strengths leave its tail unused.
  return std::span(bytes).subspan(2 * winzip_aes_key_size(strength)).first<kWinZipAesVerifierSize>();
}

std::expected<WinZipAesKey, std::string> derive_winzip_aes_key(std::string_view password,
                                                               std::span<const uint8_t> salt,
                                                               AesStrength strength) {
  if (salt.size() != winzip_aes_salt_size(strength)) {
    return std::unexpected(std::string("invalid WinZip AES salt length"));
  }
  // Encryption key, authentication key, verifier: one derivation, cut in three.
  WinZipAesKey key;
  key.strength = strength;
  // For Aes192 this is 2 × 24 + 2 = 50, so only that prefix of the 66-byte array is filled.
  const size_t derived = 2 * winzip_aes_key_size(strength) + kWinZipAesVerifierSize;
  if (auto ok = pbkdf2_hmac_sha1(password, salt, kWinZipAesIterations,
                                 std::span(key.bytes).first(derived));
      !ok) {
    return std::unexpected(ok.error());
  }
  return key;
}

std::expected<WinZipAesCipher, std::string> WinZipAesCipher::create(
    std::string_view password, std::span<const uint8_t> salt, AesStrength strength,
    Direction direction) {
  auto key = derive_winzip_aes_key(password, salt, strength);
  if (!key) return std::unexpected(key.error());
  return create(*key, direction);
}

std::expected<WinZipAesCipher, std::string> WinZipAesCipher::create(const WinZipAesKey& key,
                                                                    Direction direction) {
  auto aes = AesEcbEncryptor::create(key.aes_key());
  if (!aes) return std::unexpected(aes.error());
  auto hmac = HmacSha1::create(key.hmac_key());
  if (!hmac) return std::unexpected(hmac.error());
  WinZipAesCipher cipher(std::move(*aes), std::move(*hmac), direction);
  // verifier() is served from this copy, not from `key`.
  std::copy(key.verifier().begin(), key.verifier().end(), cipher.verifier_.begin());
  return cipher;
}

std::expected<void, std::string> WinZipAesCipher::apply_keystream(std::span<uint8_t> data) {
  size_t pos = 0;
  while (pos < data.size()) {
    // New keystream is made only after every byte of the last batch is used. The counter starts at
    // zero and is incremented before each block, so the first block uses counter 1.
    if (used_ == keystream_.size()) {
      // The batch covers the rest of this call, rounded up to whole blocks, with at most 4096
      // blocks. For example, 20 bytes left gives 2 blocks, and the 12 unused bytes wait for the
      // next call.
      const size_t blocks =
          std::min(kKeystreamBlocks, (data.size() - pos + kAesBlockSize - 1) / kAesBlockSize);
      counters_.resize(blocks * kAesBlockSize);
      for (size_t b = 0; b < blocks; ++b) {
        increment_little_endian(counter_);
        std::copy(counter_.begin(), counter_.end(), counters_.begin() + static_cast<std::ptrdiff_t>(b * kAesBlockSize));
      }
      keystream_.resize(counters_.size());
      // All counter blocks go through one ECB call, and the encrypted counters are the keystream.
      if (auto ok = aes_.encrypt_blocks(counters_, keystream_); !ok) return ok;
      used_ = 0;
    }
    const size_t n = std::min(data.size() - pos, keystream_.size() - used_);
    for (size_t i = 0; i < n; ++i) data[pos + i] ^= keystream_[used_ + i];
    pos += n;
    used_ += n;
  }
  return {};
}

std::expected<void, std::string> WinZipAesCipher::process(std::span<uint8_t> data) {
  if (direction_ == Direction::Decrypt) {
    // The ciphertext is authenticated before it is overwritten in place. The encrypt path below
    // authenticates only after the XOR, so both directions MAC the same encrypted bytes.
    if (auto ok = hmac_.update(data); !ok) return ok;
    return apply_keystream(data);
  }
  if (auto ok = apply_keystream(data); !ok) return ok;
  return hmac_.update(data);
}

std::expected<std::array<uint8_t, kWinZipAesMacSize>, std::string>
WinZipAesCipher::authentication_code() {
  auto full = hmac_.finish();
  if (!full) return std::unexpected(full.error());
  std::array<uint8_t, kWinZipAesMacSize> code{};
  // Only the first 10 of HMAC-SHA1's 20 bytes are kept.
  std::copy_n(full->begin(), kWinZipAesMacSize, code.begin());
  return code;
}

}  // namespace morvek::codec
