// AES block encryption (ECB, no padding) over OpenSSL: the building block of counter
// modes whose counter layout OpenSSL's CTR does not offer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace morvek::codec {

inline constexpr size_t kAesBlockSize = 16;

// Move-only; one thread at a time.
class AesEcbEncryptor {
 public:
  // `key` of 16, 24 or 32 bytes (AES-128, -192, -256).
  static std::expected<AesEcbEncryptor, std::string> create(std::span<const uint8_t> key);

  AesEcbEncryptor(AesEcbEncryptor&&) noexcept;
  AesEcbEncryptor& operator=(AesEcbEncryptor&&) noexcept;
  ~AesEcbEncryptor();

  // Encrypts whole blocks: `in` and `out` have the same size, a multiple of 16.
  std::expected<void, std::string> encrypt_blocks(std::span<const uint8_t> in,
                                                  std::span<uint8_t> out);

 private:
  struct State;
  explicit AesEcbEncryptor(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace morvek::codec
