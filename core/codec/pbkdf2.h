// PBKDF2 with HMAC-SHA1 (RFC 8018) over OpenSSL.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace morvek::codec {

// Fills `out` with the key derived from `password` and `salt` after `iterations` rounds.
std::expected<void, std::string> pbkdf2_hmac_sha1(std::string_view password,
                                                  std::span<const uint8_t> salt,
                                                  uint32_t iterations, std::span<uint8_t> out);

}  // namespace morvek::codec
