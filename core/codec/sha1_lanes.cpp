/*
 * Runs one SHA-1 compression step on several independent chains at once, each lane with its own
 * five-word state and sixteen-word block. sha1_compress_lanes picks the SHA instruction path when
 * the processor has it, and otherwise a loop over OpenSSL's block function. The instruction path
 * interleaves the lanes round by round, so their independent instructions can overlap. Blocks
 * arrive as message words, and the generic path turns them back into big-endian bytes.
 */
#include "core/codec/sha1_lanes.h"

#include <openssl/sha.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define MORVEK_SHA1_X86 1
#endif

namespace morvek::codec {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void sha1_compress_lanes_generic(Sha1Words* states, const Sha1BlockWords* blocks, size_t lanes) {
  for (size_t lane = 0; lane < lanes; ++lane) {
    uint8_t bytes[64];
    for (size_t i = 0; i < 16; ++i) {
      const uint32_t w = blocks[lane][i];
      // Most significant byte first, the order SHA1_Transform reads message words in.
      bytes[4 * i] = static_cast<uint8_t>(w >> 24);
      bytes[4 * i + 1] = static_cast<uint8_t>(w >> 16);
      bytes[4 * i + 2] = static_cast<uint8_t>(w >> 8);
      bytes[4 * i + 3] = static_cast<uint8_t>(w);
    }
    // OpenSSL's block function; deprecated only as a public hash API, which this is not.
    SHA_CTX ctx{};
    // Only h0 to h4 are set; SHA1_Transform updates them from the one block, and the length fields
    // play no part.
    Sha1Words& h = states[lane];
    ctx.h0 = h[0];
    ctx.h1 = h[1];
    ctx.h2 = h[2];
    ctx.h3 = h[3];
    ctx.h4 = h[4];
    SHA1_Transform(&ctx, bytes);
    h = {ctx.h0, ctx.h1, ctx.h2, ctx.h3, ctx.h4};
  }
}
#pragma GCC diagnostic pop

#ifdef MORVEK_SHA1_X86

namespace {

// The 80 rounds of `Lanes` chains, each step done for every chain before the next step.
template <size_t Lanes>
__attribute__((target("sha,sse4.1"))) void compress_sha_ni(Sha1Words* states,
                                                            const Sha1BlockWords* blocks) {
  __m128i abcd[Lanes], e0[Lanes], abcd_save[Lanes], e_save[Lanes], previous[Lanes], msg[Lanes][4];
  for (size_t l = 0; l < Lanes; ++l) {
    // a in the top lane, as the instructions want it; e alone in the top lane.
    abcd[l] = _mm_set_epi32(static_cast<int>(states[l][0]), static_cast<int>(states[l][1]),
                            static_cast<int>(states[l][2]), static_cast<int>(states[l][3]));
    // Only the top lane of e0 is used; the rest are zero.
    e0[l] = _mm_set_epi32(static_cast<int>(states[l][4]), 0, 0, 0);
    abcd_save[l] = abcd[l];
    e_save[l] = e0[l];
    for (size_t k = 0; k < 4; ++k) {
      const uint32_t* w = blocks[l].data() + 4 * k;
      // _mm_set_epi32 puts its first argument in the top lane, so w[0] lands highest, as in abcd.
      msg[l][k] = _mm_set_epi32(static_cast<int>(w[0]), static_cast<int>(w[1]), static_cast<int>(w[2]),
                                static_cast<int>(w[3]));
    }
  }
#pragma GCC unroll 20
  // 20 groups of four rounds make the 80 rounds; group / 5 selects the round function, 0 for
  // rounds 0 to 19 through 3 for rounds 60 to 79.
  for (int group = 0; group < 20; ++group) {
#pragma GCC unroll 4
    for (size_t l = 0; l < Lanes; ++l) {
      const __m128i& w = msg[l][group % 4];
      // The first group adds the words to e directly; later groups get e from the previous abcd by
      // sha1nexte, which rotates its a.
      const __m128i e = group == 0 ? _mm_add_epi32(e0[l], w) : _mm_sha1nexte_epu32(previous[l], w);
      previous[l] = abcd[l];
      // The function selector must be an immediate, hence one case per value.
      switch (group / 5) {
        case 0: abcd[l] = _mm_sha1rnds4_epu32(abcd[l], e, 0); break;
        case 1: abcd[l] = _mm_sha1rnds4_epu32(abcd[l], e, 1); break;
        case 2: abcd[l] = _mm_sha1rnds4_epu32(abcd[l], e, 2); break;
        default: abcd[l] = _mm_sha1rnds4_epu32(abcd[l], e, 3); break;
      }
      // The schedule: words of group + 4 replace those of group, no longer needed after it.
      if (group < 16) {
        const __m128i partial = _mm_xor_si128(_mm_sha1msg1_epu32(msg[l][group % 4], msg[l][(group + 1) % 4]),
                                              msg[l][(group + 2) % 4]);
        msg[l][group % 4] = _mm_sha1msg2_epu32(partial, msg[l][(group + 3) % 4]);
      }
    }
  }
  for (size_t l = 0; l < Lanes; ++l) {
    // Adds the rotated a of the last previous abcd to the saved e, the feed-forward for e.
    const __m128i e = _mm_sha1nexte_epu32(previous[l], e_save[l]);
    const __m128i sum = _mm_add_epi32(abcd[l], abcd_save[l]);
    alignas(16) uint32_t words[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(words), sum);
    // The store puts the lowest lane first, so the words are reversed back into a, b, c, d.
    states[l][0] = words[3];
    states[l][1] = words[2];
    states[l][2] = words[1];
    states[l][3] = words[0];
    _mm_store_si128(reinterpret_cast<__m128i*>(words), e);
    states[l][4] = words[3];
  }
}

}  // namespace

bool sha1_has_sha_instructions() {
  // Asked of the processor directly: not every compiler knows "sha" as a feature name.
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 1 reports SSE4.1 in ecx, and leaf 7, subleaf 0, reports SHA in ebx; a leaf the
    // processor lacks makes the call return 0.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_SSE4_1) == 0) return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_SHA) != 0;
  }();
  return has;
}

void sha1_compress_lanes_with_sha_instructions(Sha1Words* states, const Sha1BlockWords* blocks,
                                               size_t lanes) {
  switch (lanes) {
    case 1: compress_sha_ni<1>(states, blocks); break;
    case 2: compress_sha_ni<2>(states, blocks); break;
    case 3: compress_sha_ni<3>(states, blocks); break;
    case 4: compress_sha_ni<4>(states, blocks); break;
    default: break;
  }
}

#else

bool sha1_has_sha_instructions() { return false; }
void sha1_compress_lanes_with_sha_instructions(Sha1Words* states, const Sha1BlockWords* blocks,
                                               size_t lanes) {
  // Without x86 this entry falls back to the generic loop, so callers get the same results
  // anywhere.
  sha1_compress_lanes_generic(states, blocks, lanes);
}

#endif

void sha1_compress_lanes(Sha1Words* states, const Sha1BlockWords* blocks, size_t lanes) {
  // The answer is cached, so choosing per call costs only a load.
  if (sha1_has_sha_instructions()) {
    sha1_compress_lanes_with_sha_instructions(states, blocks, lanes);
  } else {
    sha1_compress_lanes_generic(states, blocks, lanes);
  }
}

}  // namespace morvek::codec
