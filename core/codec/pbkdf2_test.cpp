/*
 * Checks pbkdf2_hmac_sha1 against published vectors, and against OpenSSL's PKCS5_PBKDF2_HMAC at
 * the sizes where padding, block count and key hashing change. It also checks that zero rounds are
 * refused. Then it checks that derive_winzip_aes_key cuts one derivation into an AES key, an HMAC
 * key and a verifier. derive reports a failed call as a test failure and still returns its buffer.
 */
#include "core/codec/pbkdf2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "core/codec/winzip_aes.h"

namespace morvek::codec {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Reads two hex digits at a time; a trailing odd digit is skipped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> derive(std::string_view password, std::span<const uint8_t> salt,
                            uint32_t iterations, size_t length) {
  std::vector<uint8_t> out(length);
  auto ok = pbkdf2_hmac_sha1(password, salt, iterations, out);
  EXPECT_TRUE(ok.has_value()) << ok.error();
  return out;
}

struct KnownVector {
  std::string_view password;
  std::string_view salt;
  uint32_t iterations;
  std::string_view derived_hex;
};

// RFC 6070, and RFC 3962's vectors with a password of exactly one block and of more than
// one block (which is hashed first).
constexpr KnownVector kKnownVectors[] = {
    {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
    {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
    {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
    {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
     "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    {std::string_view("pass\0word", 9), std::string_view("sa\0lt", 5), 4096,
     "56fa6aa75548099dcc37d7f03425e0c3"},
    {"password", "ATHENA.MIT.EDUraeburn", 1200,
     "5c08eb61fdf71e4e4ec3cf6ba1f5512ba7e52ddbc5e5142f708a31e2e62b1e13"},
    {"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", "pass phrase equals block size",
     1200, "139c30c0966bc32ba55fdbf212530ac9c5ec59f1a452f5cc9ad940fea0598ed1"},
    {"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", "pass phrase exceeds block size",
     1200, "9ccad6d468770cd51b10e6a68721be611a8b4d282601db3b36be9246915ec82a"},
};

TEST(Pbkdf2HmacSha1, GivesTheKnownVectors) {
  for (const KnownVector& v : kKnownVectors) {
    const auto expected = from_hex(v.derived_hex);
    EXPECT_EQ(derive(v.password, bytes_of(v.salt), v.iterations, expected.size()), expected)
        << v.password << " / " << v.salt << " / " << v.iterations;
  }
}

// Around the sizes where SHA-1's padding needs a second block (salt + 4 bytes of 55 and
// 56), where a message fills a block exactly, and passwords around the block size, against
// OpenSSL's generic PBKDF2.
TEST(Pbkdf2HmacSha1, MatchesOpenSslAtEveryBoundary) {
  // Sizes 0, 1 and 63 are zero-padded to a block, 64 fills it exactly, and 65 and 130 are hashed
  // first.
  for (const size_t password_size : {0, 1, 63, 64, 65, 130}) {
    // With the 4-byte index the first message becomes 55 or 56 bytes (either side of the one-block
    // padding limit), 64 or 128 (whole blocks), or 204 (several blocks).
    for (const size_t salt_size : {0, 8, 16, 51, 52, 56, 60, 64, 124, 200}) {
      // 20 ends on a block boundary; the others cut the last block short, and 100 needs five
      // output blocks.
      for (const size_t length : {1, 20, 21, 41, 66, 100}) {
        std::string password(password_size, '\0');
        for (size_t i = 0; i < password_size; ++i) password[i] = static_cast<char>('a' + i % 26);
        std::vector<uint8_t> salt(salt_size);
        for (size_t i = 0; i < salt_size; ++i) salt[i] = static_cast<uint8_t>(i * 7 + 3);
        std::vector<uint8_t> expected(length);
        // With three rounds the first HMAC is computed in full and the lane loop runs twice.
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                    static_cast<int>(salt.size()), 3, EVP_sha1(),
                                    static_cast<int>(length), expected.data()),
                  1);
        EXPECT_EQ(derive(password, salt, 3, length), expected)
            << "password " << password_size << ", salt " << salt_size << ", length " << length;
      }
    }
  }
}

TEST(Pbkdf2HmacSha1, RefusesZeroRounds) {
  std::vector<uint8_t> out(20);
  EXPECT_FALSE(pbkdf2_hmac_sha1("password", bytes_of("salt"), 0, out).has_value());
}

// The cut of one derivation into the AES key, the HMAC key and the verifier, per strength.
TEST(WinZipAesKey, CutsOneDerivationInThree) {
  for (const AesStrength strength : {AesStrength::Aes128, AesStrength::Aes192, AesStrength::Aes256}) {
    const size_t key_size = winzip_aes_key_size(strength);
    std::vector<uint8_t> salt(winzip_aes_salt_size(strength), 0x5a);
    // A single derivation of 2 * key_size + 2 bytes at the WinZip round count, which
    // derive_winzip_aes_key must split into AES key, HMAC key and 2-byte verifier, in that order.
    const auto whole = derive("clave", salt, kWinZipAesIterations, 2 * key_size + 2);
    auto key = derive_winzip_aes_key("clave", salt, strength);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(std::vector<uint8_t>(key->aes_key().begin(), key->aes_key().end()),
              std::vector<uint8_t>(whole.begin(), whole.begin() + key_size));
    EXPECT_EQ(std::vector<uint8_t>(key->hmac_key().begin(), key->hmac_key().end()),
              std::vector<uint8_t>(whole.begin() + key_size, whole.begin() + 2 * key_size));
    EXPECT_EQ(std::vector<uint8_t>(key->verifier().begin(), key->verifier().end()),
              std::vector<uint8_t>(whole.end() - 2, whole.end()));
  }
  // A 15-byte salt is refused for Aes256.
  EXPECT_FALSE(derive_winzip_aes_key("clave", std::vector<uint8_t>(15), AesStrength::Aes256).has_value());
}

}  // namespace
}  // namespace morvek::codec
