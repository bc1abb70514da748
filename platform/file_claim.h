// An existing file claimed for the whole of an operation that replaces it (a zip edit
// rebuilds the archive beside itself and renames the result over it), so that two such
// operations on one file never run at once and neither loses what the other did.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/io_error.h"

namespace morvek::platform {

// What names one version of a file: a file replaced by a rename has another inode, one
// written in place another size or modification time.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t size = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;

  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The claim is an advisory lock (flock) on the claimed file's own open descriptor: every
// claim opens the file anew, so a second claim is refused whether it comes from another
// thread of this process or from another process, and the lock goes with the descriptor
// when the claim is dropped (or the process ends). Programs that do not claim the file are
// not held back; check_unchanged() tells whether one of them changed it meanwhile.
// Move-only; one thread.
class FileClaim {
 public:
  // Opens the regular file `path` for reading (anything else is refused without a
  // blocking open), locks it without waiting, and then makes sure `path` still names the
  // locked file: an operation that has just renamed its result over `path` leaves the old
  // file locked, and the claim then starts over on the new one. On a file system that
  // keeps no locks the claim holds no lock and relies on check_unchanged() alone.
  // Errors, naming `path`: the system's when it cannot be opened; "no es un archivo
  // normal" for a folder, FIFO, socket or device; kind HeldOpen, "otra operación está
  // modificando el archivo", while another claim holds it.
  static std::expected<FileClaim, IoError> take(const std::filesystem::path& path);

  FileClaim(FileClaim&& other) noexcept;
  FileClaim& operator=(FileClaim&& other) noexcept;
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;
  // Closes the descriptor, which ends the claim.
  ~FileClaim();

  // The claimed file, open for reading; it stays owned by the claim.
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // The file as it was claimed.
  const FileVersion& version() const { return version_; }

  // Succeeds when the claimed path still names the claimed file as it was claimed: the same
  // device and inode, and the same size and modification time. For the last moment before
  // the file is replaced. Errors, naming the path: kind Other, "el archivo cambió mientras
  // se editaba" when anything differs or the path names nothing any more.
  std::expected<void, IoError> check_unchanged() const;

 private:
  FileClaim(int fd, std::filesystem::path path, FileVersion version)
      : fd_(fd), path_(std::move(path)), version_(version) {}

  int fd_ = -1;
  std::filesystem::path path_;
  FileVersion version_;
};

}  // namespace morvek::platform
