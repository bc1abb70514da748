/*
 * Copies the archive held in the executable into a fresh private folder, so the engine can open it
 * by path. make opens the "sfx" base folder, makes a randomly named subfolder through the base's
 * descriptor, creates the file exclusively in it, records both identities, and streams the payload
 * with copy_payload. checked_path compares the path's current identity with the recorded one
 * before handing it out. The destructor unlinks and removes through the held descriptors, so a
 * failure midway in make leaves nothing.
 */
#include "stub/embedded_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/beneath.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/path_text.h"
#include "platform/temp_dir.h"

namespace kordel {
namespace {

namespace fs = std::filesystem;
using morvek::ArchiveError;
using morvek::platform::IoError;

// With 1 MiB pieces, an archive of 2 MiB + 7 bytes is read in three pieces, with three progress
// reports.
constexpr size_t kPiece = 1024 * 1024;
// Room for "-<offset>.<tag>" within the usual 255-byte limit of a file name.
constexpr size_t kMaxStemBytes = 200;

ArchiveError io_error_at(const IoError& error, const fs::path& path) {
  return ArchiveError(error.at(morvek::platform::path_text(path)));
}

constexpr int kMakeAttempts = 8;

// Copies the payload's bytes into `out`.
morvek::Result<void> copy_payload(const fs::path& executable, const morvek::SfxPayload& payload,
                                  morvek::platform::OutputFile& out,
                                  const morvek::ProgressFn& progress) {
  auto in = morvek::platform::real_file_system().open_input(executable);
  if (!in) return std::unexpected(io_error_at(in.error(), executable));
  const uint64_t length = payload.archive_length;
  const uint64_t total = std::max<uint64_t>(length, 1);
  // The buffer is never larger than the archive. For an empty archive it is empty, and the loop
  // never reads.
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kPiece, length)));
  uint64_t copied = 0;
  while (copied < length) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(kPiece, length - copied));
    // Reads at the absolute offset in the executable. A short read is written as it is, and the
    // loop asks for the rest next time.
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
    // The report comes after each piece is written. A refusal returns Cancelled, and the partly
    // written file is then removed by the destructor as make returns.
    if (!morvek::report(progress, std::min(copied, total), total, kCopyProgressName)) {
      return std::unexpected(ArchiveError::cancelled());
    }
  }
  // A failing close is reported against the copy's path, like a failed write.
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
  namespace platform = morvek::platform;
  auto base = platform::open_private_temp_subdir("sfx");
  if (!base) return std::unexpected(ArchiveError(base.error()));
  // From here on the destructor removes whatever was made, through the held folders.
  EmbeddedCopy copy;
  copy.base_ = base->folder;
  // A new, empty folder that nothing else uses (mode 0700).
  for (int attempt = 0; attempt < kMakeAttempts && !copy.folder_; ++attempt) {
    auto tag = platform::random_name_tag();
    if (!tag) return std::unexpected(io_error_at(tag.error(), base->path));
    const std::string name = "copia-" + *tag;
    // Made relative to the base's descriptor, so the folder lands in the folder that was opened,
    // whatever its path now leads to.
    if (::mkdirat(copy.base_->fd(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(io_error_at(IoError::from_errno(errno), base->path / name));
    }
    // O_NOFOLLOW and O_DIRECTORY make this fail if the new name was replaced by a link or a
    // non-folder after mkdirat.
    const int fd = ::openat(copy.base_->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error_at(IoError::from_errno(errno), base->path / name));
    copy.folder_ = std::make_shared<const platform::FolderHandle>(fd);
    copy.folder_name_ = name;
    copy.folder_identity_ = platform::identity_of_descriptor(fd).value_or(platform::FileIdentity{});
  }
  // Every attempted name already existed.
  if (!copy.folder_) return std::unexpected(io_error_at(IoError::from_errno(EEXIST), base->path));

  std::string name(stem.empty() ? std::string_view("sfx") : stem);
  if (name.size() > kMaxStemBytes) name.resize(kMaxStemBytes);
  // For example, stem "Fotos", offset 10 and tag "tar.gz" give "Fotos-10.tar.gz".
  name += "-" + std::to_string(payload.archive_offset) + "." + payload.format_tag;
  copy.file_ = base->path / copy.folder_name_ / name;
  // O_EXCL with O_NOFOLLOW only creates a new file, never opening an existing one or a link. The
  // mode is 0600.
  const int fd = ::openat(copy.folder_->fd(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error_at(IoError::from_errno(errno), copy.file_));
  // Set only after the file was created, so the destructor never unlinks a name this copy did not
  // make.
  copy.name_ = name;
  copy.identity_ = platform::identity_of_descriptor(fd).value_or(platform::FileIdentity{});
  auto out = platform::OutputFile::adopt(fd, copy.file_);
  MORVEK_TRY(copy_payload(executable, payload, out, progress));
  return copy;
}

morvek::Result<fs::path> EmbeddedCopy::checked_path() const {
  // The path is looked up anew. If it now leads to a different file than the one written, the path
  // is refused.
  if (morvek::platform::identity_of(file_) != identity_) {
    return std::unexpected(ArchiveError(morvek::platform::not_the_written_file(file_)));
  }
  return file_;
}

EmbeddedCopy::EmbeddedCopy(EmbeddedCopy&& other) noexcept
    : base_(std::move(other.base_)),
      folder_(std::move(other.folder_)),
      folder_name_(std::move(other.folder_name_)),
      folder_identity_(other.folder_identity_),
      name_(std::move(other.name_)),
      identity_(other.identity_),
      file_(std::move(other.file_)) {}

EmbeddedCopy::~EmbeddedCopy() {
  // folder_ is empty when the object was moved from; then nothing is removed twice.
  if (!folder_) return;
  if (!name_.empty()) ::unlinkat(folder_->fd(), name_.c_str(), 0);
  // The folder is removed only if its name still leads to the folder that was made.
  morvek::platform::remove_folder_if_same(*base_, folder_name_, folder_identity_);
}

}  // namespace kordel
