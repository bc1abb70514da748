/*
 * Implements the 7z AES-256-CBC coder over OpenSSL: parsing and writing the coder properties,
 * deriving the key by iterated SHA-256 (or laying out salt and password for the no-hash power),
 * and a streaming decoder and encoder. Each coder keeps its cipher context and buffer in a State
 * behind a pointer, and create() builds the context first, so a failure returns an error instead
 * of a coder. The decoder decrypts only whole 16-byte blocks read into a 32 KiB buffer and keeps
 * any partial block for the next refill. The encoder gathers input until at least 32 KiB of whole
 * blocks is held, and finish() zero-pads the rest.
 */
#include "core/codec/sevenzip_aes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace morvek::codec {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kInputBufferSize = 32 * 1024;

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

std::expected<CipherPtr, platform::IoError> make_cipher(const SevenZipAesKey& key,
                                                       const std::array<uint8_t, 16>& iv,
                                                       bool encrypt) {
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  // Padding is off because both coders handle whole blocks only: the decoder leaves the encoder's
  // zero padding in its output, and the encoder pads with zeros itself.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                                encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::unexpected(codec_error("no se pudo preparar AES"));
  }
  return ctx;
}

// Runs whole blocks through the cipher in place.
bool run_cipher(EVP_CIPHER_CTX* ctx, std::span<uint8_t> blocks) {
  int produced = 0;
  // With padding off, an update over whole blocks yields exactly as many bytes as it takes, so any
  // other count counts as failure; an empty span succeeds without calling OpenSSL.
  return blocks.empty() ||
         (EVP_CipherUpdate(ctx, blocks.data(), &produced, blocks.data(),
                           static_cast<int>(blocks.size())) == 1 &&
          static_cast<size_t>(produced) == blocks.size());
}

}  // namespace

std::expected<SevenZipAesParams, std::string> parse_sevenzip_aes_properties(
    std::span<const uint8_t> properties) {
  if (properties.empty()) return std::unexpected(std::string("propiedades AES vacías"));
  SevenZipAesParams params;
  const uint8_t first = properties[0];
  // The low six bits hold the power; 0x3F is the no-hash form, let through although it is above
  // the bound.
  params.cycles_power = first & 0x3F;
  if (params.cycles_power > kSevenZipAesMaxCyclesPower &&
      params.cycles_power != kSevenZipAesNoHashPower) {
    return std::unexpected(std::string("factor de trabajo AES demasiado alto"));
  }
  // Both flag bits clear means no salt and no IV, and then the properties must be that single
  // byte.
  if ((first & 0xC0) == 0) {
    if (properties.size() != 1) return std::unexpected(std::string("propiedades AES no válidas"));
    return params;
  }
  if (properties.size() < 2) return std::unexpected(std::string("propiedades AES no válidas"));
  // Each size is a flag bit plus a nibble, so 0 to 16 bytes. For example, first = 0xC0|19 with a
  // second byte of 0x0F gives a salt of 1 and an IV of 16, so 19 bytes in all. An IV under 16
  // bytes leaves the rest of params.iv zero.
  const size_t salt_size = ((first >> 7) & 1u) + (properties[1] >> 4);
  const size_t iv_size = ((first >> 6) & 1u) + (properties[1] & 0x0Fu);
  if (properties.size() != 2 + salt_size + iv_size) {
    return std::unexpected(std::string("propiedades AES no válidas"));
  }
  params.salt.assign(properties.begin() + 2,
                     properties.begin() + 2 + static_cast<std::ptrdiff_t>(salt_size));
  std::copy_n(properties.begin() + 2 + static_cast<std::ptrdiff_t>(salt_size), iv_size,
              params.iv.begin());
  return params;
}

std::vector<uint8_t> sevenzip_aes_properties(const SevenZipAesParams& params) {
  // Salt beyond 16 bytes is dropped, since flag plus nibble encode at most 16.
  const size_t salt_size = std::min<size_t>(params.salt.size(), 16);
  std::vector<uint8_t> out(2 + salt_size + params.iv.size());
  // The IV flag is always set and its nibble is 15, so the full 16-byte IV is written. A salt of n
  // bytes is flag 1 plus nibble n-1: power 19 with an 8-byte salt gives 0xD3, then 0x7F.
  out[0] = static_cast<uint8_t>((params.cycles_power & 0x3F) | (salt_size > 0 ? 0x80 : 0) | 0x40);
  out[1] = static_cast<uint8_t>(((salt_size > 0 ? salt_size - 1 : 0) << 4) | (16 - 1));
  std::copy_n(params.salt.begin(), salt_size, out.begin() + 2);
  std::copy(params.iv.begin(), params.iv.end(), out.begin() + 2 + static_cast<std::ptrdiff_t>(salt_size));
  return out;
}

std::expected<SevenZipAesKey, std::string> derive_sevenzip_aes_key(
    std::span<const uint8_t> password_utf16le, std::span<const uint8_t> salt,
    uint32_t cycles_power) {
  SevenZipAesKey key = {};
  // Salt bytes come first, then password bytes, stopping at 32; positions left over keep their
  // zero.
  if (cycles_power == kSevenZipAesNoHashPower) {
    size_t pos = 0;
    for (uint8_t byte : salt) if (pos < key.size()) key[pos++] = byte;
    for (uint8_t byte : password_utf16le) if (pos < key.size()) key[pos++] = byte;
    return key;
  }
  if (cycles_power > kSevenZipAesMaxCyclesPower) {
    return std::unexpected(std::string("factor de trabajo AES demasiado alto"));
  }
  // Each round hashes salt, password and a 64-bit little-endian round number. Rounds are
  // laid out many at a time in one buffer so the hash is fed in large pieces.
  const size_t round_size = salt.size() + password_utf16le.size() + 8;
  constexpr uint64_t kRoundsPerPiece = 1024;
  // Power 19 gives 524288 rounds, hashed as 512 pieces of 1024; power 6 gives one piece of 64.
  // Both counts are powers of two, so the pieces cover the rounds exactly.
  const uint64_t rounds = uint64_t{1} << cycles_power;
  const uint64_t per_piece = std::min(rounds, kRoundsPerPiece);
  std::vector<uint8_t> piece(round_size * per_piece);
  // Salt and password are the same in every round, so they are written once; only the counters
  // change per piece.
  for (uint64_t r = 0; r < per_piece; ++r) {
    uint8_t* at = piece.data() + r * round_size;
    std::copy(salt.begin(), salt.end(), at);
    std::copy(password_utf16le.begin(), password_utf16le.end(), at + salt.size());
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return std::unexpected(std::string("SHA-256 no disponible"));
  }
  bool ok = true;
  for (uint64_t first = 0; ok && first < rounds; first += per_piece) {
    for (uint64_t r = 0; r < per_piece; ++r) {
      uint64_t counter = first + r;
      uint8_t* at = piece.data() + r * round_size + salt.size() + password_utf16le.size();
      // Eight bytes, least significant first.
      for (int i = 0; i < 8; ++i, counter >>= 8) at[i] = static_cast<uint8_t>(counter);
    }
    ok = EVP_DigestUpdate(md, piece.data(), piece.size()) == 1;
  }
  unsigned int length = 0;
  // The digest must be exactly 32 bytes to become the key.
  ok = ok && EVP_DigestFinal_ex(md, key.data(), &length) == 1 && length == key.size();
  EVP_MD_CTX_free(md);
  if (!ok) return std::unexpected(std::string("SHA-256 falló"));
  return key;
}

// ---------------------------------------------------------------------------------------

struct SevenZipAesDecoder::State {
  CipherPtr cipher;
  // Bytes from start to decrypted are plaintext waiting to go out, and bytes from decrypted to
  // filled are ciphertext, under one block after each refill. start <= decrypted <= filled always
  // holds.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kInputBufferSize);
  size_t start = 0;      // first decrypted byte not yet handed out
  size_t decrypted = 0;  // end of the decrypted bytes
  size_t filled = 0;     // end of the bytes read
  bool source_ended = false;
};

SevenZipAesDecoder::SevenZipAesDecoder(ByteReader& source, std::unique_ptr<State> state)
    : source_(source), state_(std::move(state)) {}
SevenZipAesDecoder::~SevenZipAesDecoder() = default;

std::expected<std::unique_ptr<SevenZipAesDecoder>, platform::IoError> SevenZipAesDecoder::create(
    ByteReader& source, const SevenZipAesKey& key, const std::array<uint8_t, 16>& iv) {
  auto state = std::make_unique<State>();
  auto cipher = make_cipher(key, iv, false);
  if (!cipher) return std::unexpected(cipher.error());
  state->cipher = std::move(*cipher);
  return std::unique_ptr<SevenZipAesDecoder>(new SevenZipAesDecoder(source, std::move(state)));
}

std::expected<size_t, platform::IoError> SevenZipAesDecoder::read(std::span<uint8_t> out) {
  State& s = *state_;
  // Loops because a refill may add fewer than 16 bytes and so decrypt nothing new.
  while (s.start == s.decrypted) {
    if (s.source_ended) {
      // A tail short of a whole block at the source's end becomes an error, not output.
      if (s.filled != s.decrypted) return std::unexpected(codec_error("datos AES truncados"));
      return 0;
    }
    // Keep the partial block, refill behind it.
    const size_t tail = s.filled - s.decrypted;
    // Only the partial block is moved; start equals decrypted here, so every decrypted byte has
    // already gone out.
    std::memmove(s.buffer.data(), s.buffer.data() + s.decrypted, tail);
    s.start = s.decrypted = 0;
    s.filled = tail;
    auto got = source_.read(std::span(s.buffer).subspan(s.filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) s.source_ended = true;
    s.filled += *got;
    // For example, 33 bytes held decrypt 32 and the last byte waits for more; the cipher context
    // carries the CBC chain across calls.
    const size_t whole = s.filled / kBlock * kBlock;
    if (!run_cipher(s.cipher.get(), std::span(s.buffer).first(whole))) {
      return std::unexpected(codec_error("AES falló"));
    }
    s.decrypted = whole;
  }
  const size_t n = std::min(out.size(), s.decrypted - s.start);
  std::memcpy(out.data(), s.buffer.data() + s.start, n);
  s.start += n;
  return n;
}

std::expected<InputEnd, platform::IoError> SevenZipAesDecoder::end_of_input() {
  State& s = *state_;
  // The buffer always starts on a block boundary; the bytes held are not decrypted, as
  // only their count matters now.
  while (!s.source_ended && s.filled - s.start < 2 * kBlock) {
    // When full, whole blocks before start are dropped; rounding from down to 16 keeps the buffer
    // on a block boundary, and all three offsets shift alike.
    if (s.filled == s.buffer.size()) {
      const size_t from = s.start / kBlock * kBlock;
      std::memmove(s.buffer.data(), s.buffer.data() + from, s.filled - from);
      s.start -= from;
      s.decrypted -= from;
      s.filled -= from;
    }
    auto got = source_.read(std::span(s.buffer).subspan(s.filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) s.source_ended = true;
    s.filled += *got;
  }
  // Ended means the source ended on a block boundary; unused counts every byte held beyond the
  // output, decrypted or not.
  return InputEnd{s.source_ended && s.filled % kBlock == 0, s.filled - s.start};
}

// ---------------------------------------------------------------------------------------

struct SevenZipAesEncoder::State {
  CipherPtr cipher;
  std::vector<uint8_t> buffer;
};

SevenZipAesEncoder::SevenZipAesEncoder(ByteWriter& out, std::unique_ptr<State> state)
    : out_(out), state_(std::move(state)) {}
SevenZipAesEncoder::~SevenZipAesEncoder() = default;

std::expected<std::unique_ptr<SevenZipAesEncoder>, platform::IoError> SevenZipAesEncoder::create(
    ByteWriter& out, const SevenZipAesKey& key, const std::array<uint8_t, 16>& iv) {
  auto state = std::make_unique<State>();
  auto cipher = make_cipher(key, iv, true);
  if (!cipher) return std::unexpected(cipher.error());
  state->cipher = std::move(*cipher);
  return std::unique_ptr<SevenZipAesEncoder>(new SevenZipAesEncoder(out, std::move(state)));
}

std::expected<void, platform::IoError> SevenZipAesEncoder::write(std::span<const uint8_t> data) {
  State& s = *state_;
  // Input accumulates here; a partial last block stays for the next call.
  s.buffer.insert(s.buffer.end(), data.begin(), data.end());
  const size_t whole = s.buffer.size() / kBlock * kBlock;
  // Encrypts and writes only once at least 32 KiB of whole blocks are held: after 40010 bytes,
  // 40000 go out and 10 remain.
  if (whole < kInputBufferSize) return {};
  if (!run_cipher(s.cipher.get(), std::span(s.buffer).first(whole))) {
    return std::unexpected(codec_error("AES falló"));
  }
  auto written = out_.write(std::span(s.buffer).first(whole));
  if (!written) return written;
  s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(whole));
  return {};
}

std::expected<void, platform::IoError> SevenZipAesEncoder::finish() {
  State& s = *state_;
  // Rounds up with zeros, so 17 bytes become 32; an empty buffer stays empty and writes nothing.
  s.buffer.resize((s.buffer.size() + kBlock - 1) / kBlock * kBlock, 0);
  if (!run_cipher(s.cipher.get(), s.buffer)) return std::unexpected(codec_error("AES falló"));
  auto written = out_.write(s.buffer);
  if (!written) return written;
  s.buffer.clear();
  // out_ is finished only after the last blocks are written to it.
  return out_.finish();
}

}  // namespace morvek::codec
