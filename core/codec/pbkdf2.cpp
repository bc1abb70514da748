#include "core/codec/pbkdf2.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <vector>

namespace morvek::codec {
namespace {

constexpr size_t kBlockSize = 64;
constexpr size_t kDigestSize = 20;
using Block = std::array<uint8_t, kBlockSize>;
using Digest = std::array<uint8_t, kDigestSize>;

// The five chaining words of SHA-1 after some whole blocks.
struct Sha1State {
  std::array<uint32_t, 5> h;
};

constexpr Sha1State kSha1Initial{{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u}};

// One SHA-1 compression. OpenSSL's block function picks the SHA instructions at run time;
// it is deprecated only as a public hash API, which this is not used as.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void compress(Sha1State& state, const uint8_t* block) {
  SHA_CTX ctx{};
  ctx.h0 = state.h[0];
  ctx.h1 = state.h[1];
  ctx.h2 = state.h[2];
  ctx.h3 = state.h[3];
  ctx.h4 = state.h[4];
  SHA1_Transform(&ctx, block);
  state.h = {ctx.h0, ctx.h1, ctx.h2, ctx.h3, ctx.h4};
}
#pragma GCC diagnostic pop

void store_big_endian(uint32_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

Digest digest_of(const Sha1State& state) {
  Digest out{};
  for (size_t i = 0; i < 5; ++i) store_big_endian(state.h[i], out.data() + 4 * i);
  return out;
}

// Hashes `message` after the one pad block that `state` has already absorbed: the blocks
// of the message, then SHA-1's padding with the length of both.
Digest finish_after_pad(Sha1State state, std::span<const uint8_t> message) {
  const uint64_t bits = (kBlockSize + static_cast<uint64_t>(message.size())) * 8;
  while (message.size() >= kBlockSize) {
    compress(state, message.data());
    message = message.subspan(kBlockSize);
  }
  std::array<uint8_t, 2 * kBlockSize> tail{};
  std::copy(message.begin(), message.end(), tail.begin());
  tail[message.size()] = 0x80;
  const size_t tail_size = message.size() + 9 <= kBlockSize ? kBlockSize : 2 * kBlockSize;
  store_big_endian(static_cast<uint32_t>(bits >> 32), tail.data() + tail_size - 8);
  store_big_endian(static_cast<uint32_t>(bits), tail.data() + tail_size - 4);
  for (size_t offset = 0; offset < tail_size; offset += kBlockSize) compress(state, tail.data() + offset);
  return digest_of(state);
}

// HMAC-SHA1 keyed once: the states after the inner and the outer pad block.
class KeyedHmac {
 public:
  static std::expected<KeyedHmac, std::string> create(std::string_view password) {
    Block key{};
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
    Block pad{};
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = static_cast<uint8_t>(key[i] ^ 0x36);
    compress(hmac.inner_, pad.data());
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = static_cast<uint8_t>(key[i] ^ 0x5c);
    compress(hmac.outer_, pad.data());
    return hmac;
  }

  Digest code(std::span<const uint8_t> message) const {
    const Digest inner = finish_after_pad(inner_, message);
    return finish_after_pad(outer_, inner);
  }

  // The code of a 20-byte message in place: two blocks, the padding written once.
  void code_of_digest(Block& block) const {
    Sha1State state = inner_;
    compress(state, block.data());
    const Digest inner = digest_of(state);
    std::copy(inner.begin(), inner.end(), block.begin());
    state = outer_;
    compress(state, block.data());
    const Digest outer = digest_of(state);
    std::copy(outer.begin(), outer.end(), block.begin());
  }

 private:
  Sha1State inner_ = kSha1Initial;
  Sha1State outer_ = kSha1Initial;
};

// A block holding a 20-byte message after a pad block, with SHA-1's padding in place.
Block digest_block() {
  Block block{};
  block[kDigestSize] = 0x80;
  const uint32_t bits = (kBlockSize + kDigestSize) * 8;
  store_big_endian(bits, block.data() + kBlockSize - 4);
  return block;
}

}  // namespace

std::expected<void, std::string> pbkdf2_hmac_sha1(std::string_view password,
                                                  std::span<const uint8_t> salt,
                                                  uint32_t iterations, std::span<uint8_t> out) {
  if (iterations == 0) return std::unexpected(std::string("PBKDF2 needs at least one round"));
  if (out.size() / kDigestSize >= UINT32_MAX) return std::unexpected(std::string("PBKDF2 output too long"));
  auto hmac = KeyedHmac::create(password);
  if (!hmac) return std::unexpected(hmac.error());

  std::vector<uint8_t> first(salt.begin(), salt.end());
  first.resize(salt.size() + 4);
  for (uint32_t index = 1; !out.empty(); ++index) {
    store_big_endian(index, first.data() + salt.size());
    Digest u = hmac->code(first);
    Digest t = u;
    Block block = digest_block();
    std::copy(u.begin(), u.end(), block.begin());
    for (uint32_t round = 1; round < iterations; ++round) {
      hmac->code_of_digest(block);
      for (size_t i = 0; i < kDigestSize; ++i) t[i] ^= block[i];
    }
    const size_t n = std::min(out.size(), kDigestSize);
    std::copy_n(t.begin(), n, out.begin());
    out = out.subspan(n);
  }
  return {};
}

}  // namespace morvek::codec
