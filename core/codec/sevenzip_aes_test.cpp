/*
 * Checks the 7z AES pieces. Properties survive a write and a parse, and malformed or too costly
 * ones are refused. The key depends on password, salt and power, and the no-hash form is laid out
 * directly. The coders round-trip data of several sizes with zero padding, while a partial last
 * block fails.
 */
#include "core/codec/sevenzip_aes.h"

#include <gtest/gtest.h>

#include "core/codec/stream_codec_test_util.h"

namespace morvek::codec {
namespace {

using testing::bytes_of;
using testing::compressible_bytes;

TEST(SevenZipAesProperties, RoundTripKeepsSaltIvAndPower) {
  SevenZipAesParams params;
  params.cycles_power = 19;
  params.salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (size_t i = 0; i < 16; ++i) params.iv[i] = static_cast<uint8_t>(0xA0 + i);
  auto parsed = parse_sevenzip_aes_properties(sevenzip_aes_properties(params));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // The round trip is exact because the salt is 16 bytes and the IV is written in full.
  EXPECT_EQ(*parsed, params);
}

TEST(SevenZipAesProperties, RejectsMalformedAndExpensive) {
  // One flagged byte lacks the size byte. Flags with 0x0F announce a salt of 1 and an IV of 16, so
  // 19 bytes are needed but 5 are given. Clear flags allow no second byte. Power 25 is refused
  // even though the rest is well formed.
  const std::vector<std::vector<uint8_t>> cases = {
      {},                                  // nothing at all
      {0x13 | 0xC0},                       // salt and IV announced, sizes missing
      {0x13 | 0xC0, 0x0F, 1, 2, 3},        // IV of 16 bytes announced, 3 given
      {0x13, 0x00},                        // no salt or IV, but a second byte
      {25 | 0x40, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // work factor 2^25
  };
  for (const auto& props : cases) {
    EXPECT_FALSE(parse_sevenzip_aes_properties(props).has_value()) << props.size();
  }
  // The bound itself is allowed.
  std::vector<uint8_t> at_bound = {static_cast<uint8_t>(kSevenZipAesMaxCyclesPower)};
  // A single byte of 24 with both flags clear passes the bound and has no salt or IV.
  EXPECT_TRUE(parse_sevenzip_aes_properties(at_bound).has_value());
}

TEST(SevenZipAesKey, DependsOnPasswordSaltAndPower) {
  const std::vector<uint8_t> pw1 = {'a', 0, 'b', 0}, pw2 = {'a', 0, 'c', 0};
  const std::vector<uint8_t> salt = {9, 9, 9};
  // Power 6 keeps the hashing to 64 rounds.
  auto k1 = derive_sevenzip_aes_key(pw1, salt, 6);
  auto k2 = derive_sevenzip_aes_key(pw2, salt, 6);
  auto k3 = derive_sevenzip_aes_key(pw1, {}, 6);
  auto k4 = derive_sevenzip_aes_key(pw1, salt, 7);
  ASSERT_TRUE(k1 && k2 && k3 && k4);
  EXPECT_NE(*k1, *k2);
  EXPECT_NE(*k1, *k3);
  EXPECT_NE(*k1, *k4);
  EXPECT_EQ(*k1, *derive_sevenzip_aes_key(pw1, salt, 6));
  EXPECT_FALSE(derive_sevenzip_aes_key(pw1, salt, kSevenZipAesMaxCyclesPower + 1).has_value());
  // The no-hash form: salt then password, zero-padded.
  auto plain = derive_sevenzip_aes_key(pw1, salt, kSevenZipAesNoHashPower);
  ASSERT_TRUE(plain);
  SevenZipAesKey expected{};
  // Salt bytes, then the UTF-16LE password; the other 25 bytes stay zero.
  const uint8_t head[] = {9, 9, 9, 'a', 0, 'b', 0};
  std::copy(std::begin(head), std::end(head), expected.begin());
  EXPECT_EQ(*plain, expected);
}

TEST(SevenZipAesCoder, EncryptsAndDecryptsWithZeroPadding) {
  SevenZipAesKey key{};
  key[0] = 7;
  std::array<uint8_t, 16> iv{};
  iv[3] = 1;
  for (size_t size : {0u, 1u, 15u, 16u, 17u, 100000u}) {
    const std::string data = compressible_bytes(size);
    std::vector<uint8_t> packed;
    VectorWriter sink(packed);
    auto encoder = SevenZipAesEncoder::create(sink, key, iv);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE((*encoder)->write(bytes_of(data)));
    ASSERT_TRUE((*encoder)->finish());
    // Output is whole blocks: 0 stays 0, 1 and 15 give 16, 17 gives 32.
    EXPECT_EQ(packed.size(), (size + 15) / 16 * 16);
    if (size > 0) {
      // The ciphertext must differ from the plaintext it covers.
      EXPECT_NE(std::string(packed.begin(), packed.begin() + static_cast<long>(size)), data);
    }
    MemoryReader source(packed);
    auto decoder = SevenZipAesDecoder::create(source, key, iv);
    ASSERT_TRUE(decoder);
    auto plain = read_all(**decoder);
    ASSERT_TRUE(plain);
    // The decoder keeps the padding, so the plaintext is as long as the ciphertext and the caller
    // cuts it.
    ASSERT_EQ(plain->size(), packed.size());
    EXPECT_EQ(std::string(plain->begin(), plain->begin() + static_cast<long>(size)), data);
    EXPECT_TRUE(std::all_of(plain->begin() + static_cast<long>(size), plain->end(),
                            [](uint8_t b) { return b == 0; }));
  }
}

TEST(SevenZipAesCoder, PartialBlockAtTheEndIsAnError) {
  // 33 bytes are two whole blocks and one byte, which the decoder refuses once the source ends.
  std::vector<uint8_t> packed(33, 0x5A);
  MemoryReader source(packed);
  auto decoder = SevenZipAesDecoder::create(source, SevenZipAesKey{}, {});
  ASSERT_TRUE(decoder);
  EXPECT_FALSE(read_all(**decoder).has_value());
}

}  // namespace
}  // namespace morvek::codec
