#include "stub/embedded_copy.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/path_text.h"
#include "platform/temp_dir.h"

namespace kordel {
namespace {

namespace fs = std::filesystem;
using morvek::ArchiveError;
using morvek::platform::IoError;

constexpr size_t kPiece = 1024 * 1024;
// Room for "-<offset>.<tag>" within the usual 255-byte limit of a file name.
constexpr size_t kMaxStemBytes = 200;

ArchiveError io_error_at(const IoError& error, const fs::path& path) {
  return ArchiveError(error.at(morvek::platform::path_text(path)));
}

// A new, empty folder below `parent` that nothing else uses (mode 0700).
std::expected<fs::path, IoError> make_unique_folder(const fs::path& parent) {
  std::string name = (parent / "copia-XXXXXX").native();
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(IoError::from_errno(errno));
  return fs::path(name);
}

// Copies the payload's bytes into `out`.
morvek::Result<void> copy_payload(const fs::path& executable, const morvek::SfxPayload& payload,
                                  morvek::platform::OutputFile& out,
                                  const morvek::ProgressFn& progress) {
  auto in = morvek::platform::real_file_system().open_input(executable);
  if (!in) return std::unexpected(io_error_at(in.error(), executable));
  const uint64_t length = payload.archive_length;
  const uint64_t total = std::max<uint64_t>(length, 1);
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kPiece, length)));
  uint64_t copied = 0;
  while (copied < length) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(kPiece, length - copied));
    const auto got = in->read_at(payload.archive_offset + copied, std::span(piece).first(want));
    if (!got) return std::unexpected(io_error_at(got.error(), executable));
    if (*got == 0) {
      // The file changed since its trailer was read: what is there is not the archive.
      return std::unexpected(io_error_at(
          IoError::custom(morvek::platform::IoErrorKind::Other,
                          "el ejecutable es más corto que el archivo que dice llevar"),
          executable));
    }
    if (auto written = out.write(std::span(piece).first(*got)); !written) {
      return std::unexpected(io_error_at(written.error(), out.path()));
    }
    copied += *got;
    if (!morvek::report(progress, std::min(copied, total), total, kCopyProgressName)) {
      return std::unexpected(ArchiveError::cancelled());
    }
  }
  if (auto closed = out.close(); !closed) {
    return std::unexpected(io_error_at(closed.error(), out.path()));
  }
  return {};
}

}  // namespace

morvek::Result<EmbeddedCopy> EmbeddedCopy::make(const fs::path& executable,
                                                const morvek::SfxPayload& payload,
                                                std::string_view stem,
                                                const morvek::ProgressFn& progress) {
  auto base = morvek::platform::private_temp_subdir("sfx");
  if (!base) return std::unexpected(ArchiveError(base.error()));
  auto folder = make_unique_folder(*base);
  if (!folder) return std::unexpected(io_error_at(folder.error(), *base));

  std::string name(stem.empty() ? std::string_view("sfx") : stem);
  if (name.size() > kMaxStemBytes) name.resize(kMaxStemBytes);
  name += "-" + std::to_string(payload.archive_offset) + "." + payload.format_tag;
  // From here on the destructor removes whatever was made.
  EmbeddedCopy copy(*folder, *folder / name);

  auto out = morvek::platform::OutputFile::create(copy.file_,
                                                  morvek::platform::CreateMode::Exclusive, 0600);
  if (!out) return std::unexpected(io_error_at(out.error(), copy.file_));
  MORVEK_TRY(copy_payload(executable, payload, *out, progress));
  return copy;
}

EmbeddedCopy::EmbeddedCopy(EmbeddedCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}

EmbeddedCopy::~EmbeddedCopy() {
  if (folder_.empty()) return;
  ::unlink(file_.c_str());
  ::rmdir(folder_.c_str());
}

}  // namespace kordel
