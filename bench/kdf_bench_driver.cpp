// The WinZip AES key derivation alone, for bench/zip_aes_bench.sh: derives the 66 bytes of
// an AES-256 entry (PBKDF2-HMAC-SHA1, 1000 rounds, 16-byte salt) `count` times on this one
// thread, through pbkdf2_hmac_sha1 and, for comparison, through OpenSSL's generic call.
//   kdf_bench_driver [count]
// Prints "<label> <entries per second>" per line.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/codec/pbkdf2.h"
#include "core/codec/winzip_aes.h"

namespace {

constexpr size_t kDerivedSize = 2 * 32 + morvek::codec::kWinZipAesVerifierSize;

template <typename Derive>
double entries_per_second(unsigned count, Derive derive) {
  std::vector<uint8_t> salt(16);
  std::vector<uint8_t> out(kDerivedSize);
  unsigned checksum = 0;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < count; ++i) {
    std::memcpy(salt.data(), &i, sizeof i);
    if (!derive(salt, out)) std::exit(1);
    checksum += out[0];
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (checksum == 0xFFFFFFFFu) std::puts("");  // keeps the results alive
  return count / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned count = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 2000;
  const char password[] = "contraseña de prueba";
  const double ours = entries_per_second(count, [&](std::span<const uint8_t> salt, std::span<uint8_t> out) {
    return morvek::codec::pbkdf2_hmac_sha1(password, salt, morvek::codec::kWinZipAesIterations, out)
        .has_value();
  });
  const double generic = entries_per_second(count, [&](std::span<const uint8_t> salt, std::span<uint8_t> out) {
    return PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)), salt.data(),
                             static_cast<int>(salt.size()), morvek::codec::kWinZipAesIterations,
                             EVP_sha1(), static_cast<int>(out.size()), out.data()) == 1;
  });
  std::printf("morvek %.1f\nopenssl %.1f\n", ours, generic);
  return 0;
}
