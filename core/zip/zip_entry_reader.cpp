// ZipArchive::open_entry: an entry's content through decryption, decompression and the
// checks of its CRC, its size and its authentication code.
#include <algorithm>
#include <array>
#include <optional>

#include "core/codec/crc32.h"
#include "core/codec/inflate.h"
#include "core/codec/winzip_aes.h"
#include "core/codec/zip_crypto.h"
#include "core/zip/zip_format.h"
#include "core/zip/zip_reader.h"

namespace morvek::zip {
namespace {

// The number of stored bytes fetched by each fill(), which are decrypted in place.
constexpr size_t kInputChunk = 64 * 1024;

// Keeps references to the source and to the entry, so both must outlive it; open_entry passes the
// archive's own. It reads the payload in [begin, end) chunk by chunk, decrypts each chunk,
// inflates or copies it, and counts and CRCs the output until finish() checks it.
class EntryReaderImpl final : public EntryReader {
 public:
  EntryReaderImpl(const ReadSource& source, const ZipEntry& entry, uint64_t begin, uint64_t end)
      : source_(source), entry_(entry), position_(begin), end_(end), input_(kInputChunk) {}

  // Refuses unsupported encryption and methods before reading anything, then sets up the
  // decryption, and creates an inflater only for Deflate.
  Result<void> start(std::optional<std::string_view> password, const DerivedAesKey* derived);
  // The decryption alone, whatever the method: the password's quick check and the cipher.
  Result<void> start_decryption(std::optional<std::string_view> password,
                                const DerivedAesKey* derived);
  Result<size_t> read(std::span<uint8_t> out) override;

 private:
  Result<bool> fill();
  Result<size_t> finish();
  ArchiveError damaged(std::string_view what) const {
    return zip_error(std::string(what) + ": " + entry_.name);
  }

  const ReadSource& source_;
  const ZipEntry& entry_;
  uint64_t position_;  // next stored byte to fetch
  uint64_t end_;       // end of the encrypted or compressed payload
  std::vector<uint8_t> input_;
  size_t input_pos_ = 0;
  size_t input_len_ = 0;
  std::optional<codec::ZipCryptoDecryptor> zip_crypto_;
  std::optional<codec::WinZipAesCipher> aes_;
  std::array<uint8_t, codec::kWinZipAesMacSize> stored_mac_{};
  std::optional<codec::InflateDecoder> inflater_;
  uint32_t crc_ = 0;
  uint64_t produced_ = 0;
  bool done_ = false;
};

Result<void> read_exact(const ReadSource& source, uint64_t offset, std::span<uint8_t> out) {
  auto ok = source.read_at(offset, out);
  if (!ok) return std::unexpected(ArchiveError(ok.error()));
  return {};
}

Result<void> EntryReaderImpl::start(std::optional<std::string_view> password,
                                    const DerivedAesKey* derived) {
  if (entry_.encryption == Encryption::Unsupported) {
    return std::unexpected(damaged("cifrado no admitido"));
  }
  if (entry_.compression != kMethodStored && entry_.compression != kMethodDeflate) {
    return std::unexpected(
        damaged("método de compresión no admitido (" + std::to_string(entry_.compression) + ")"));
  }
  MORVEK_TRY(start_decryption(password, derived));
  if (entry_.compression == kMethodDeflate) {
    auto inflater = codec::InflateDecoder::create();
    if (!inflater) return std::unexpected(damaged(inflater.error()));
    inflater_ = std::move(*inflater);
  }
  return {};
}

// An empty password counts as missing. Both branches read the encryption prefix and move position_
// past it, so the data reads that follow begin at the ciphertext.
Result<void> EntryReaderImpl::start_decryption(std::optional<std::string_view> password,
                                               const DerivedAesKey* derived) {
  if (entry_.encryption == Encryption::Unsupported) {
    return std::unexpected(damaged("cifrado no admitido"));
  }
  if (entry_.encryption != Encryption::None && (!password || password->empty())) {
    return std::unexpected(ArchiveError::password_required());
  }
  if (entry_.encryption == Encryption::ZipCrypto) {
    std::array<uint8_t, codec::kZipCryptoHeaderSize> header{};
    if (end_ - position_ < header.size()) return std::unexpected(damaged("entrada cifrada truncada"));
    MORVEK_TRY(read_exact(source_, position_, header));
    position_ += header.size();
    codec::ZipCryptoDecryptor decryptor(*password);
    // With sizes after the data the CRC is not known in advance: the time stands in.
    const uint8_t check = (entry_.flags & kFlagDataDescriptor) != 0
                              ? static_cast<uint8_t>(entry_.modified.time >> 8)
                              : static_cast<uint8_t>(entry_.crc32 >> 24);
    if (!decryptor.decrypt_header(header, check)) {
      return std::unexpected(ArchiveError::wrong_password());
    }
    zip_crypto_ = decryptor;
  } else if (entry_.encryption == Encryption::WinZipAes) {
    const size_t salt_size = codec::winzip_aes_salt_size(entry_.aes_strength);
    const size_t overhead = salt_size + codec::kWinZipAesVerifierSize + codec::kWinZipAesMacSize;
    // Both bounds are unsigned, so the payload must be at least the salt, verifier and MAC long
    // before these reads.
    if (end_ - position_ < overhead) return std::unexpected(damaged("entrada cifrada truncada"));
    std::vector<uint8_t> prefix(salt_size + codec::kWinZipAesVerifierSize);
    MORVEK_TRY(read_exact(source_, position_, prefix));
    // The MAC is read from the payload's tail before end_ is moved back, so fill() never feeds it
    // to the cipher.
    MORVEK_TRY(read_exact(source_, end_ - codec::kWinZipAesMacSize, stored_mac_));
    position_ += prefix.size();
    end_ -= codec::kWinZipAesMacSize;
    const auto salt = std::span(prefix).first(salt_size);
    constexpr auto kDecrypt = codec::WinZipAesCipher::Direction::Decrypt;
    // A key derived ahead is used only when its strength and salt match this entry; one derived
    // for an entry with a different salt falls back to deriving from the password.
    const bool ahead = derived != nullptr && derived->key.strength == entry_.aes_strength &&
                       std::ranges::equal(derived->salt, salt);
    auto cipher = ahead ? codec::WinZipAesCipher::create(derived->key, kDecrypt)
                        : codec::WinZipAesCipher::create(*password, salt, entry_.aes_strength, kDecrypt);
    if (!cipher) return std::unexpected(damaged(cipher.error()));
    if (!std::equal(cipher->verifier().begin(), cipher->verifier().end(),
                    prefix.begin() + static_cast<std::ptrdiff_t>(salt_size))) {
      return std::unexpected(ArchiveError::wrong_password());
    }
    aes_ = std::move(*cipher);
  }
  return {};
}

// Returns true while unconsumed bytes remain, and false only when the buffer is empty and the
// payload is used up. Each stored byte is read and decrypted once, in order, as the cipher streams
// require.
Result<bool> EntryReaderImpl::fill() {
  if (input_pos_ < input_len_) return true;
  if (position_ == end_) return false;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(input_.size(), end_ - position_));
  const auto chunk = std::span(input_).first(n);
  MORVEK_TRY(read_exact(source_, position_, chunk));
  position_ += n;
  if (zip_crypto_) zip_crypto_->decrypt(chunk);
  if (aes_) {
    if (auto ok = aes_->process(chunk); !ok) return std::unexpected(damaged(ok.error()));
  }
  input_pos_ = 0;
  input_len_ = n;
  return true;
}

// Checks in order: the produced size, then the CRC unless the entry is AE-2, then the AES
// authentication code.
Result<size_t> EntryReaderImpl::finish() {
  done_ = true;
  if (produced_ != entry_.uncompressed_size) {
    return std::unexpected(damaged("el tamaño no coincide con el anunciado"));
  }
  // AE-2 leaves the CRC out (0); the authentication code covers the data instead.
  const bool check_crc = !(aes_ && entry_.aes_version == 2);
  if (check_crc && crc_ != entry_.crc32) return std::unexpected(damaged("CRC incorrecto"));
  if (aes_) {
    auto code = aes_->authentication_code();
    if (!code) return std::unexpected(damaged(code.error()));
    if (*code != stored_mac_) return std::unexpected(damaged("código de autenticación incorrecto"));
  }
  return 0;
}

// Returns 0 once the entry is finished; a call that returns 0 has run finish().
Result<size_t> EntryReaderImpl::read(std::span<uint8_t> out) {
  if (done_ || out.empty()) return 0;
  // One byte more than may remain, so that a stream longer than announced shows.
  const uint64_t remaining = entry_.uncompressed_size - std::min(produced_, entry_.uncompressed_size);
  const uint64_t allowed = remaining == UINT64_MAX ? remaining : remaining + 1;
  out = out.first(static_cast<size_t>(std::min<uint64_t>(out.size(), allowed)));
  size_t n = 0;
  // Inflate may consume input, such as block headers, without producing output, so the loop
  // refills until some bytes come out or the stream ends.
  while (n == 0) {
    // When the Deflate stream has ended, any stored bytes left after it are not read.
    if (inflater_ && inflater_->finished()) return finish();
    MORVEK_ASSIGN_OR_RETURN(const bool more, fill());
    if (!more) {
      // For Stored, running out of input is the normal end. For Deflate, it means the stream
      // stopped before its final block.
      if (inflater_) return std::unexpected(damaged("datos comprimidos truncados"));
      return finish();
    }
    const auto input = std::span(input_).subspan(input_pos_, input_len_ - input_pos_);
    if (inflater_) {
      auto step = inflater_->decode(input, out);
      if (!step) return std::unexpected(damaged("datos deflate dañados (" + step.error() + ")"));
      // A step that neither consumes nor produces would repeat forever, so it is reported as
      // damage.
      if (step->consumed == 0 && step->produced == 0 && !inflater_->finished()) {
        return std::unexpected(damaged("datos deflate dañados"));
      }
      input_pos_ += step->consumed;
      n = step->produced;
    } else {
      n = std::min(input.size(), out.size());
      std::copy_n(input.begin(), n, out.begin());
      input_pos_ += n;
    }
  }
  produced_ += n;
  if (produced_ > entry_.uncompressed_size) {
    return std::unexpected(damaged("más datos que los anunciados"));
  }
  // The CRC covers exactly the bytes handed to the caller, in order.
  crc_ = codec::crc32_update(crc_, out.first(n));
  return n;
}

}  // namespace

// Locates the entry's data span and builds a reader over the archive's source and entry, so the
// archive must outlive the returned reader.
Result<std::unique_ptr<EntryReader>> ZipArchive::open_entry(
    size_t index, std::optional<std::string_view> password, const DerivedAesKey* derived) const {
  MORVEK_ASSIGN_OR_RETURN(const EntrySpan span, locate(index));
  auto reader = std::make_unique<EntryReaderImpl>(*source_, entries_.at(index), span.data_offset,
                                                  span.data_end);
  MORVEK_TRY(reader->start(password, derived));
  return std::unique_ptr<EntryReader>(std::move(reader));
}

// Runs only the decryption setup, reading the prefix (and the MAC for AES) and testing the check
// byte or verifier, without decrypting or inflating any data.
Result<void> ZipArchive::check_password_quickly(size_t index, std::string_view password) const {
  MORVEK_ASSIGN_OR_RETURN(const EntrySpan span, locate(index));
  EntryReaderImpl reader(*source_, entries_.at(index), span.data_offset, span.data_end);
  return reader.start_decryption(password, nullptr);
}

// Reads only the salt at the start of an AES entry's data. It gives none for an entry that is not
// AES, one it cannot locate, a payload shorter than salt, verifier and MAC, or a failed read.
std::optional<AesSalt> ZipArchive::aes_salt(size_t index) const {
  const ZipEntry& entry = entries_.at(index);
  if (entry.encryption != Encryption::WinZipAes) return std::nullopt;
  auto span = locate(index);
  if (!span) return std::nullopt;
  AesSalt salt;
  salt.strength = entry.aes_strength;
  salt.salt.resize(codec::winzip_aes_salt_size(entry.aes_strength));
  const size_t overhead = salt.salt.size() + codec::kWinZipAesVerifierSize + codec::kWinZipAesMacSize;
  if (span->data_end - span->data_offset < overhead) return std::nullopt;
  if (!source_->read_at(span->data_offset, salt.salt)) return std::nullopt;
  return salt;
}

}  // namespace morvek::zip
