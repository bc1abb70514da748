#include "core/codec/pbkdf2.h"

#include <openssl/evp.h>

#include <climits>

namespace morvek::codec {

std::expected<void, std::string> pbkdf2_hmac_sha1(std::string_view password,
                                                  std::span<const uint8_t> salt,
                                                  uint32_t iterations, std::span<uint8_t> out) {
  if (password.size() > INT_MAX || salt.size() > INT_MAX || out.size() > INT_MAX ||
      iterations > INT_MAX) {
    return std::unexpected(std::string("PBKDF2 argument too large"));
  }
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha1(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    return std::unexpected(std::string("PBKDF2 failed"));
  }
  return {};
}

}  // namespace morvek::codec
