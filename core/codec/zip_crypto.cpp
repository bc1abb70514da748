/*
 * Decrypts traditional zip entries. The constructor steps the three keys over each password byte;
 * decrypt() then XORs each byte with a keystream byte taken from the third key and feeds the
 * recovered plain byte back into the keys. Each output therefore depends on every byte before it,
 * so decrypt_header() must run first on the entry's 12 header bytes.
 */
#include "core/codec/zip_crypto.h"

#include <zlib.h>

namespace morvek::codec {
namespace {

// One CRC-32 table step over zlib's table, fetched once on the first call.
uint32_t crc_step(uint32_t crc, uint8_t byte) {
  static const z_crc_t* const table = get_crc_table();
  return table[(crc ^ byte) & 0xff] ^ (crc >> 8);
}

}  // namespace

ZipCryptoDecryptor::ZipCryptoDecryptor(std::string_view password)
    : keys_{0x12345678u, 0x23456789u, 0x34567890u} {
  for (const char c : password) update_keys(static_cast<uint8_t>(c));
}

void ZipCryptoDecryptor::update_keys(uint8_t plain) {
  keys_[0] = crc_step(keys_[0], plain);
  keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813u + 1;
  keys_[2] = crc_step(keys_[2], static_cast<uint8_t>(keys_[1] >> 24));
}

uint8_t ZipCryptoDecryptor::stream_byte() const {
  const uint32_t temp = (keys_[2] & 0xffff) | 2;
  return static_cast<uint8_t>((temp * (temp ^ 1)) >> 8);
}

void ZipCryptoDecryptor::decrypt(std::span<uint8_t> data) {
  for (uint8_t& byte : data) {
    byte = static_cast<uint8_t>(byte ^ stream_byte());
    // The keys advance on the plain byte, not the cipher byte, so the order of these two steps
    // matters.
    update_keys(byte);
  }
}

bool ZipCryptoDecryptor::decrypt_header(std::span<uint8_t, kZipCryptoHeaderSize> header,
                                        uint8_t check_byte) {
  decrypt(header);
  return header[kZipCryptoHeaderSize - 1] == check_byte;
}

}  // namespace morvek::codec
