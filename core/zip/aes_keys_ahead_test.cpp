/*
 * Checks three things: keys come out in position order, with none where the salt is unreadable; no
 * salt is asked for without threads; and workers claim no more than the window ahead of what was
 * taken before the object is dropped.
 */
#include "core/zip/aes_keys_ahead.h"

#include <gtest/gtest.h>

#include <atomic>

namespace morvek::zip {
namespace {

using codec::AesStrength;

// Position p's salt: bytes of value p, of the strength's size, strengths in turn; none at
// the positions in `unreadable`.
AesKeysAhead::SaltSource salts(std::vector<size_t> unreadable = {}) {
  return [unreadable](size_t position) -> std::optional<AesSalt> {
    if (std::find(unreadable.begin(), unreadable.end(), position) != unreadable.end()) return std::nullopt;
    const AesStrength strengths[] = {AesStrength::Aes128, AesStrength::Aes192, AesStrength::Aes256};
    AesSalt salt;
    // Strengths cycle by position, so position 4 gets Aes192 and position 11 gets Aes256.
    salt.strength = strengths[position % 3];
    salt.salt.assign(codec::winzip_aes_salt_size(salt.strength), static_cast<uint8_t>(position));
    return salt;
  };
}

TEST(AesKeysAhead, GivesEachPositionsKeyInOrderAndNoneWhereTheSaltFails) {
  for (const unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    AesKeysAhead keys("contraseña", 12, salts({4, 11}), threads, 2);
    for (size_t position = 0; position < 12; ++position) {
      auto taken = keys.take();
      if (position == 4 || position == 11) {
        EXPECT_FALSE(taken.has_value()) << position;
        continue;
      }
      ASSERT_TRUE(taken.has_value()) << position;
      // The salt is rebuilt with no unreadable positions, and the key is derived on this thread
      // for comparison.
      const auto expected_salt = *salts()(position);
      EXPECT_EQ(taken->salt, expected_salt.salt);
      auto expected = codec::derive_winzip_aes_key("contraseña", expected_salt.salt, expected_salt.strength);
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(taken->key.strength, expected_salt.strength);
      EXPECT_EQ(taken->key.bytes, expected->bytes) << position;
    }
    EXPECT_FALSE(keys.take().has_value());  // past the last position
  }
}

TEST(AesKeysAhead, WithoutThreadsNothingIsDerived) {
  std::atomic<int> asked{0};
  // With 0 threads no worker starts, so take() gives none and the salt source is never called.
  AesKeysAhead keys("clave", 3, [&](size_t position) { ++asked; return salts()(position); }, 0, 8);
  EXPECT_FALSE(keys.take().has_value());
  EXPECT_EQ(asked.load(), 0);
}

// Dropped early, the workers stop within the window instead of deriving every position.
TEST(AesKeysAhead, StaysWithinTheWindowAndStopsWhenDropped) {
  std::atomic<size_t> asked{0};
  {
    AesKeysAhead keys("clave", 100'000, [&](size_t position) { ++asked; return salts()(position); }, 4, 16);
    ASSERT_TRUE(keys.take().has_value());
  }
  // One take moves next_to_take_ to 1, so workers can claim only positions 0 through 16, 17 in
  // all, before the destructor stops them.
  EXPECT_LE(asked.load(), 1u + 16u);
}

}  // namespace
}  // namespace morvek::zip
