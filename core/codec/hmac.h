// HMAC-SHA1 over OpenSSL, fed piece by piece.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace morvek::codec {

inline constexpr size_t kSha1Size = 20;

// Move-only; one thread at a time. Errors are OpenSSL failures (which do not happen in
// practice) described in a short text.
class HmacSha1 {
 public:
  static std::expected<HmacSha1, std::string> create(std::span<const uint8_t> key);

  HmacSha1(HmacSha1&&) noexcept;
  HmacSha1& operator=(HmacSha1&&) noexcept;
  ~HmacSha1();

  std::expected<void, std::string> update(std::span<const uint8_t> data);
  // The code over everything fed so far. The object is spent afterwards.
  std::expected<std::array<uint8_t, kSha1Size>, std::string> finish();

 private:
  struct State;
  explicit HmacSha1(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace morvek::codec
