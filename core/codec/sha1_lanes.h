// SHA-1 compression of several independent chains at once, for key derivations whose
// chains do not depend on each other (PBKDF2's output blocks). With the processor's SHA
// instructions the chains' rounds are interleaved, so that one chain's latency hides behind
// the others'; without them each block goes through OpenSSL's block function in turn.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace morvek::codec {

inline constexpr size_t kSha1MaxLanes = 4;

// The five chaining words of one SHA-1 chain.
using Sha1Words = std::array<uint32_t, 5>;
// One 64-byte block as sixteen big-endian words, already read into numbers.
using Sha1BlockWords = std::array<uint32_t, 16>;

inline constexpr Sha1Words kSha1InitialWords = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                               0xC3D2E1F0u};

// Compresses blocks[i] into states[i] for i < lanes (lanes ≤ kSha1MaxLanes). Thread-safe.
void sha1_compress_lanes(Sha1Words* states, const Sha1BlockWords* blocks, size_t lanes);

// The same through one path, for tests comparing them: the SHA instructions (only when
// sha1_has_sha_instructions()) or OpenSSL's block function.
bool sha1_has_sha_instructions();
void sha1_compress_lanes_with_sha_instructions(Sha1Words* states, const Sha1BlockWords* blocks, size_t lanes);
void sha1_compress_lanes_generic(Sha1Words* states, const Sha1BlockWords* blocks, size_t lanes);

}  // namespace morvek::codec
