#include "platform/staged_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>

#include "platform/path_text.h"

namespace morvek::platform {
namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr int kCreateAttempts = 16;
// Room for ".<short label>.<random>.tmp" within the usual 255-byte limit of a file name.
constexpr size_t kMaxPrefixBytes = 200;

IoError refused(const std::filesystem::path& path, std::string why) {
  return IoError::custom(IoErrorKind::Other, std::move(why)).at(path_text(path));
}

std::atomic<TemporaryFileWatch*> g_watch{nullptr};

// "<name>[.<label>].<random>.tmp" beside `final_path`.
std::expected<std::filesystem::path, IoError> temporary_name(const std::filesystem::path& final_path,
                                                             std::string_view label) {
  auto tag = random_name_tag();
  if (!tag) return std::unexpected(tag.error());
  const auto name = file_name(final_path);
  std::string prefix = name ? name->native() : std::string("salida");
  if (prefix.size() > kMaxPrefixBytes) prefix.resize(kMaxPrefixBytes);
  if (!label.empty()) prefix += "." + std::string(label);
  const std::string file = prefix + "." + *tag + ".tmp";
  const auto folder = parent_folder(final_path);
  return folder && !folder->empty() ? *folder / file : std::filesystem::path(file);
}

}  // namespace

void watch_temporary_files(TemporaryFileWatch* watch) { g_watch.store(watch); }

std::expected<OutputFile, IoError> create_temporary_beside(const std::filesystem::path& final_path,
                                                           std::string_view label,
                                                           mode_t permissions, size_t buffer_size) {
  for (int attempt = 0;; ++attempt) {
    auto temp = temporary_name(final_path, label);
    if (!temp) return std::unexpected(temp.error().at(path_text(final_path)));
    const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          permissions);
    if (fd < 0) {
      if (errno == EEXIST && attempt + 1 < kCreateAttempts) continue;
      return std::unexpected(IoError::from_errno_at(errno, path_text(final_path)));
    }
    if (TemporaryFileWatch* watch = g_watch.load()) watch->created(*temp);
    OutputFile file = OutputFile::adopt(fd, *temp, buffer_size);
    // The temporary name means nothing to the user: a full disk names the output.
    file.name_errors_after(final_path);
    return file;
  }
}

void remove_temporary(const std::filesystem::path& path) {
  remove_quietly(path);
  temporary_renamed(path);
}

void temporary_renamed(const std::filesystem::path& path) {
  if (TemporaryFileWatch* watch = g_watch.load()) watch->gone(path);
}

std::expected<void, IoError> check_output_target(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno_at(errno, path_text(path)));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(refused(path, "la salida es un enlace simbólico"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused(path, "la salida no es un archivo normal"));
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::unexpected(IoError::from_errno_at(errno, path_text(path)));
  }
  return {};
}

StagedOutput::StagedOutput(std::filesystem::path final_path, OutputFile file)
    : final_path_(std::move(final_path)),
      temp_path_(file.path()),
      file_(std::move(file)),
      pending_(true) {}

std::expected<StagedOutput, IoError> StagedOutput::create(const std::filesystem::path& final_path,
                                                          size_t buffer_size) {
  if (auto allowed = check_output_target(final_path); !allowed) {
    return std::unexpected(allowed.error());
  }
  // A replaced file keeps its permissions, as it did when it was rewritten in place.
  struct stat old{};
  const bool replaces = ::stat(final_path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  auto file = create_temporary_beside(final_path, "", kNewFileMode, buffer_size);
  if (!file) return std::unexpected(file.error());
  if (replaces) (void)::fchmod(file->fd(), old.st_mode & 0777);
  return StagedOutput(final_path, std::move(*file));
}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      temp_path_(std::move(other.temp_path_)),
      file_(std::move(other.file_)),
      pending_(std::exchange(other.pending_, false)) {}

StagedOutput& StagedOutput::operator=(StagedOutput&& other) noexcept {
  if (this != &other) {
    abandon();
    final_path_ = std::move(other.final_path_);
    temp_path_ = std::move(other.temp_path_);
    file_ = std::move(other.file_);
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

StagedOutput::~StagedOutput() { abandon(); }

void StagedOutput::abandon() {
  file_.discard();
  if (std::exchange(pending_, false)) remove_temporary(temp_path_);
}

std::expected<void, IoError> StagedOutput::commit(Commit how) {
  if (!pending_) return std::unexpected(IoError::from_errno_at(EBADF, path_text(final_path_)));
  if (file_.is_open()) {
    if (auto closed = file_.close(); !closed) {
      return std::unexpected(closed.error().at(path_text(final_path_)));
    }
  }
  auto renamed = how == Commit::Replace ? rename_replacing(temp_path_, final_path_)
                                        : rename_no_replace(temp_path_, final_path_);
  if (!renamed) return std::unexpected(renamed.error().at(path_text(final_path_)));
  pending_ = false;
  temporary_renamed(temp_path_);
  return {};
}

}  // namespace morvek::platform
