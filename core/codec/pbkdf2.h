// PBKDF2 with HMAC-SHA1 (RFC 8018).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace morvek::codec {

// Fills `out` with the key derived from `password` and `salt` after `iterations` rounds
// (at least 1). The HMAC pads are hashed once per call; each round then costs two SHA-1
// blocks, with the processor's SHA instructions where it has them, up to four output
// blocks side by side (sha1_lanes.h). Thread-safe: no state outlives the call. Errors: an output longer
// than PBKDF2 allows, zero rounds, or an OpenSSL failure, in a short text.
std::expected<void, std::string> pbkdf2_hmac_sha1(std::string_view password,
                                                  std::span<const uint8_t> salt,
                                                  uint32_t iterations, std::span<uint8_t> out);

}  // namespace morvek::codec
