/*
 * Computes HMAC-SHA1 through OpenSSL's EVP_MAC interface. create fetches HMAC, makes a context and
 * initialises it with the key and the SHA1 digest. update then feeds data, and finish writes the
 * 20-byte code. State owns the fetched MAC and its context and frees both.
 */
#include "core/codec/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace morvek::codec {

struct HmacSha1::State {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  // Both free functions accept null, so a State left half-built by a failed create is released
  // without checks.
  ~State() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

HmacSha1::HmacSha1(std::unique_ptr<State> state) : state_(std::move(state)) {}
HmacSha1::HmacSha1(HmacSha1&&) noexcept = default;
HmacSha1& HmacSha1::operator=(HmacSha1&&) noexcept = default;
HmacSha1::~HmacSha1() = default;

std::expected<HmacSha1, std::string> HmacSha1::create(std::span<const uint8_t> key) {
  auto state = std::make_unique<State>();
  state->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (state->mac == nullptr) return std::unexpected(std::string("HMAC unavailable"));
  state->ctx = EVP_MAC_CTX_new(state->mac);
  if (state->ctx == nullptr) return std::unexpected(std::string("HMAC context failed"));
  // The array is writable because OSSL_PARAM_construct_utf8_string takes a non-const char*; the
  // size 0 lets OpenSSL measure the string itself.
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(state->ctx, key.data(), key.size(), params) != 1) {
    return std::unexpected(std::string("HMAC init failed"));
  }
  return HmacSha1(std::move(state));
}

std::expected<void, std::string> HmacSha1::update(std::span<const uint8_t> data) {
  // Empty input returns before OpenSSL is called.
  if (data.empty()) return {};
  if (EVP_MAC_update(state_->ctx, data.data(), data.size()) != 1) {
    return std::unexpected(std::string("HMAC update failed"));
  }
  return {};
}

std::expected<std::array<uint8_t, kSha1Size>, std::string> HmacSha1::finish() {
  std::array<uint8_t, kSha1Size> code{};
  size_t length = 0;
  // A length other than 20 counts as failure, so a returned array is always fully written.
  if (EVP_MAC_final(state_->ctx, code.data(), &length, code.size()) != 1 ||
      length != code.size()) {
    return std::unexpected(std::string("HMAC final failed"));
  }
  return code;
}

}  // namespace morvek::codec
