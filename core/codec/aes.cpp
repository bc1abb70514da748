/*
 * Wraps one OpenSSL cipher context as an AES-ECB encryptor with padding turned off, so each call
 * maps whole 16-byte blocks one to one. create picks AES-128, -192 or -256 from the key length and
 * either returns a ready encryptor or an error string, never a half-built object. encrypt_blocks
 * then reuses that same context for every call, which is why an instance is move-only.
 */
#include "core/codec/aes.h"

#include <openssl/evp.h>

#include <climits>

namespace morvek::codec {

// Keeps the OpenSSL context behind an opaque pointer so the header needs no OpenSSL include; the
// destructor frees it, also when create returns early after a failed init.
struct AesEcbEncryptor::State {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~State() { EVP_CIPHER_CTX_free(ctx); }
};

AesEcbEncryptor::AesEcbEncryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesEcbEncryptor::AesEcbEncryptor(AesEcbEncryptor&&) noexcept = default;
AesEcbEncryptor& AesEcbEncryptor::operator=(AesEcbEncryptor&&) noexcept = default;
AesEcbEncryptor::~AesEcbEncryptor() = default;

std::expected<AesEcbEncryptor, std::string> AesEcbEncryptor::create(
    std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_ecb(); break;
    case 24: cipher = EVP_aes_192_ecb(); break;
    case 32: cipher = EVP_aes_256_ecb(); break;
    default: return std::unexpected(std::string("invalid AES key length"));
  }
  auto state = std::make_unique<State>();
  state->ctx = EVP_CIPHER_CTX_new();
  // No IV is passed because ECB uses none. Padding is disabled so OpenSSL never holds back or
  // appends a block.
  if (state->ctx == nullptr ||
      EVP_EncryptInit_ex(state->ctx, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(state->ctx, 0) != 1) {
    return std::unexpected(std::string("AES init failed"));
  }
  return AesEcbEncryptor(std::move(state));
}

std::expected<void, std::string> AesEcbEncryptor::encrypt_blocks(std::span<const uint8_t> in,
                                                                 std::span<uint8_t> out) {
  // The INT_MAX bound exists because OpenSSL takes the length as an int.
  if (in.size() != out.size() || in.size() % kAesBlockSize != 0 || in.size() > INT_MAX) {
    return std::unexpected(std::string("invalid AES block span"));
  }
  // An empty span succeeds without touching OpenSSL.
  if (in.empty()) return {};
  int written = 0;
  // With padding off and whole blocks, OpenSSL must write exactly the input size; any other count
  // is treated as a failure.
  if (EVP_EncryptUpdate(state_->ctx, out.data(), &written, in.data(),
                        static_cast<int>(in.size())) != 1 ||
      static_cast<size_t>(written) != in.size()) {
    return std::unexpected(std::string("AES encrypt failed"));
  }
  return {};
}

}  // namespace morvek::codec
