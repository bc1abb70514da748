/*
 * Derives PBKDF2-HMAC-SHA1 keys using a SHA-1 compression function that can take several states at
 * once. KeyedHmac hashes the inner and outer pad blocks once per password, so every later HMAC
 * starts from those two saved states. finish_after_pad and digest_block add the message and
 * SHA-1's padding, and the length they write counts the pad block. pbkdf2_hmac_sha1 computes the
 * first HMAC of each output block in full. It then runs the remaining rounds for several output
 * blocks together, each round being two compressions of one prebuilt block.
 */
#include "core/codec/pbkdf2.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/codec/sha1_lanes.h"

namespace morvek::codec {
namespace {

constexpr size_t kBlockSize = 64;
constexpr size_t kDigestSize = 20;
constexpr size_t kDigestWords = 5;

uint32_t load_big_endian(const uint8_t* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | uint32_t{in[3]};
}

void store_big_endian(uint32_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

Sha1BlockWords words_of(const uint8_t* block) {
  Sha1BlockWords words{};
  for (size_t i = 0; i < words.size(); ++i) words[i] = load_big_endian(block + 4 * i);
  return words;
}

// Reads the 64 bytes as sixteen big-endian words and compresses them as a single lane.
void compress(Sha1Words& state, const uint8_t* block) {
  const Sha1BlockWords words = words_of(block);
  sha1_compress_lanes(&state, &words, 1);
}

// Hashes `message` after the one pad block that `state` has already absorbed: the blocks
// of the message, then SHA-1's padding with the length of both.
Sha1Words finish_after_pad(Sha1Words state, std::span<const uint8_t> message) {
  // The length in bits includes the pad block already absorbed, e.g. a 24-byte message gives (64 +
  // 24) * 8 = 704.
  const uint64_t bits = (kBlockSize + static_cast<uint64_t>(message.size())) * 8;
  while (message.size() >= kBlockSize) {
    compress(state, message.data());
    message = message.subspan(kBlockSize);
  }
  std::array<uint8_t, 2 * kBlockSize> tail{};
  std::copy(message.begin(), message.end(), tail.begin());
  tail[message.size()] = 0x80;
  // The 0x80 marker and the length need 9 bytes, so 55 leftover bytes still fit in one block (55 +
  // 9 = 64) while 56 need a second.
  const size_t tail_size = message.size() + 9 <= kBlockSize ? kBlockSize : 2 * kBlockSize;
  store_big_endian(static_cast<uint32_t>(bits >> 32), tail.data() + tail_size - 8);
  store_big_endian(static_cast<uint32_t>(bits), tail.data() + tail_size - 4);
  for (size_t offset = 0; offset < tail_size; offset += kBlockSize) compress(state, tail.data() + offset);
  return state;
}

std::array<uint8_t, kDigestSize> bytes_of(const Sha1Words& digest) {
  std::array<uint8_t, kDigestSize> out{};
  for (size_t i = 0; i < kDigestWords; ++i) store_big_endian(digest[i], out.data() + 4 * i);
  return out;
}

// A block holding a 20-byte message after a pad block, with SHA-1's padding in place.
Sha1BlockWords digest_block(const Sha1Words& digest) {
  Sha1BlockWords block{};
  // Words 0 to 4 hold the digest as the message, word 5 starts the padding, and word 15 holds (64
  // + 20) * 8 = 672 bits, with word 14 left at zero.
  std::copy(digest.begin(), digest.end(), block.begin());
  block[kDigestWords] = 0x80000000u;
  block[15] = (kBlockSize + kDigestSize) * 8;
  return block;
}

// HMAC-SHA1 keyed once: the states after the inner and the outer pad block.
struct KeyedHmac {
  Sha1Words inner = kSha1InitialWords;
  Sha1Words outer = kSha1InitialWords;

  static std::expected<KeyedHmac, std::string> create(std::string_view password) {
    std::array<uint8_t, kBlockSize> key{};
    // A password longer than a block is replaced by its SHA-1 digest; either way the key is
    // zero-padded to 64 bytes, so a 64-byte password is used as it is.
    if (password.size() > kBlockSize) {
      unsigned int length = 0;
      if (EVP_Digest(password.data(), password.size(), key.data(), &length, EVP_sha1(), nullptr) != 1 ||
          length != kDigestSize) {
        return std::unexpected(std::string("PBKDF2 failed"));
      }
    } else {
      std::copy(password.begin(), password.end(), key.begin());
    }
    KeyedHmac hmac;
    std::array<uint8_t, kBlockSize> pad{};
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = static_cast<uint8_t>(key[i] ^ 0x36);
    compress(hmac.inner, pad.data());
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = static_cast<uint8_t>(key[i] ^ 0x5c);
    compress(hmac.outer, pad.data());
    return hmac;
  }

  // Computes SHA-1(outer pad, SHA-1(inner pad, message)) starting from the saved states, so the
  // pads are never hashed again.
  Sha1Words code(std::span<const uint8_t> message) const {
    const Sha1Words inner_digest = finish_after_pad(inner, message);
    const auto inner_bytes = bytes_of(inner_digest);
    return finish_after_pad(outer, inner_bytes);
  }
};

}  // namespace

std::expected<void, std::string> pbkdf2_hmac_sha1(std::string_view password,
                                                  std::span<const uint8_t> salt,
                                                  uint32_t iterations, std::span<uint8_t> out) {
  if (iterations == 0) return std::unexpected(std::string("PBKDF2 needs at least one round"));
  // Block indices start at 1 and are 32-bit; with fewer than UINT32_MAX whole 20-byte blocks, the
  // highest index used fits in uint32_t.
  if (out.size() / kDigestSize >= UINT32_MAX) return std::unexpected(std::string("PBKDF2 output too long"));
  auto hmac = KeyedHmac::create(password);
  if (!hmac) return std::unexpected(hmac.error());

  // The first HMAC of block i hashes the salt followed by i as 4 big-endian bytes, and each lane
  // rewrites those last four bytes.
  std::vector<uint8_t> first(salt.begin(), salt.end());
  first.resize(salt.size() + 4);
  uint32_t index = 1;
  // The output blocks are independent chains: up to four run side by side.
  while (!out.empty()) {
    // One lane per output block still owed, capped at kSha1MaxLanes, e.g. 66 bytes need (66 + 19)
    // / 20 = 4 blocks.
    const size_t lanes = std::min(kSha1MaxLanes, (out.size() + kDigestSize - 1) / kDigestSize);
    std::array<Sha1Words, kSha1MaxLanes> sum{};
    std::array<Sha1Words, kSha1MaxLanes> state{};
    std::array<Sha1BlockWords, kSha1MaxLanes> block{};
    for (size_t l = 0; l < lanes; ++l) {
      store_big_endian(index + static_cast<uint32_t>(l), first.data() + salt.size());
      // sum collects the XOR of every U, and block holds the latest U as a padded one-block
      // message.
      sum[l] = hmac->code(first);
      block[l] = digest_block(sum[l]);
    }
    for (uint32_t round = 1; round < iterations; ++round) {
      // Both messages in a round are 20 bytes, so each digest only overwrites words 0 to 4 of
      // block and the padding from digest_block stays valid.
      for (size_t l = 0; l < lanes; ++l) state[l] = hmac->inner;
      sha1_compress_lanes(state.data(), block.data(), lanes);
      for (size_t l = 0; l < lanes; ++l) {
        std::copy(state[l].begin(), state[l].end(), block[l].begin());
        state[l] = hmac->outer;
      }
      sha1_compress_lanes(state.data(), block.data(), lanes);
      for (size_t l = 0; l < lanes; ++l) {
        std::copy(state[l].begin(), state[l].end(), block[l].begin());
        for (size_t i = 0; i < kDigestWords; ++i) sum[l][i] ^= state[l][i];
      }
    }
    for (size_t l = 0; l < lanes; ++l) {
      const auto bytes = bytes_of(sum[l]);
      // The last block is cut to what out still needs, e.g. 66 bytes are filled as 20, 20, 20 and
      // 6.
      const size_t n = std::min(out.size(), kDigestSize);
      std::copy_n(bytes.begin(), n, out.begin());
      out = out.subspan(n);
    }
    index += static_cast<uint32_t>(lanes);
  }
  return {};
}

}  // namespace morvek::codec
