// Traditional PKWARE zip encryption ("ZipCrypto"), decryption only: three 32-bit keys
// stepped by CRC-32 over the password and then over each plain byte.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace morvek::codec {

// Size of the encryption header in front of the entry data.
inline constexpr size_t kZipCryptoHeaderSize = 12;

// One entry's decryptor. Copyable; no shared state.
class ZipCryptoDecryptor {
 public:
  explicit ZipCryptoDecryptor(std::string_view password);

  // Decrypts the 12-byte header in place and tells whether its last byte matches
  // `check_byte` (the high byte of the entry's CRC, or of its DOS time when sizes follow
  // the data). A wrong password passes this test once in 256 tries.
  bool decrypt_header(std::span<uint8_t, kZipCryptoHeaderSize> header, uint8_t check_byte);

  void decrypt(std::span<uint8_t> data);

 private:
  void update_keys(uint8_t plain);
  uint8_t stream_byte() const;

  uint32_t keys_[3];
};

}  // namespace morvek::codec
