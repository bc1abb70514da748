// Creating folders and files below a root folder without ever following a link, so that
// nothing an archive names can be written outside the folder it is extracted to.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/io_error.h"
#include "platform/output_file.h"

namespace morvek::platform {

// An open folder. Move-only; closes on destruction.
class FolderHandle {
 public:
  FolderHandle() = default;
  explicit FolderHandle(int fd) : fd_(fd) {}
  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens `root` (following links: the caller chose it), then each component of `relative`
// below it, creating missing folders (mode 0755 before umask). `relative` must hold plain
// components only. A component that is a link fails with ELOOP (see is_link_refusal); one
// that is a file fails with ENOTDIR. Errors name the level that failed (root/a/b).
std::expected<FolderHandle, IoError> make_folders_beneath(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative);

// A folder shared by its users (the cache and the files being written in it): it stays
// open while one of them holds it.
using SharedFolder = std::shared_ptr<const FolderHandle>;

// Which file a path leads to: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what `path` leads to (links followed); none when it cannot be looked at.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// The identity of an open descriptor; none when it cannot be looked at.
std::optional<FileIdentity> identity_of_descriptor(int fd);

// The file system's own handle of an open file (name_to_handle_at): unlike a device and
// inode, which a new file may take over once the old one is deleted, it tells such a file
// apart where the file system numbers its files' generations. Empty where the file system
// gives none.
std::string file_handle_of(int fd);

// The identity of what stands at `name` in `folder`, a link not followed. Errors: the
// system's (ENOENT when nothing is there).
std::expected<FileIdentity, IoError> identity_at(const FolderHandle& folder, const std::string& name);

// Removes the folder `name` in `parent` only while it is still `identity` and empty (a
// link, or another folder, put in its place stays). Failures are ignored.
void remove_folder_if_same(const FolderHandle& parent, const std::string& name,
                           const FileIdentity& identity);

// Whether `name` in `folder` still holds the regular file `identity`, a link not followed.
// Errors: the system's (ENOENT when nothing is there).
std::expected<bool, IoError> holds_file(const FolderHandle& folder, const std::string& name,
                                        const FileIdentity& identity);

// Removes `name` in `folder` only while it still holds the regular file `identity` (a
// link, or another file, put in its place stays). Failures are ignored.
void remove_file_if_same(const FolderHandle& folder, const std::string& name,
                         const FileIdentity& identity);

// The failure of a file that is no longer the one written at `path` ("ya no es el archivo
// que se escribió", kind Other).
IoError not_the_written_file(const std::filesystem::path& path);

// Keeps the folders last opened below a root, each level of the path open, so that the
// entries of one folder, and of folders that share a part of their path, do not walk
// that part again. One thread at a time.
//
// The root is opened once and then held: it is never looked up by its path again, so a
// link put in its place meanwhile leads nowhere. A root that exists is the caller's
// choice and is opened following links; its missing levels are made one by one, each
// created and then opened without following a link relative to the level above it. When
// the root cannot be opened, the levels made on the way to it are taken away again.
//
// Remembers every folder it made (root levels and levels below), with its identity, so
// that the work they were made for can take them away again when it fails.
class FolderCache {
 public:
  // Opens `relative` below `root`, creating missing folders (mode 0755 before umask; the
  // root's own missing levels 0777). `relative` must hold plain components only. A level
  // below the root that is a link fails with ELOOP (see is_link_refusal), as does a root
  // level made by this cache that a link took the place of; a level that is a file fails
  // with ENOTDIR. Errors name the level that failed (root/a/b), or the root.
  std::expected<SharedFolder, IoError> open(const std::filesystem::path& root,
                                            const std::filesystem::path& relative);

  // Takes `folder`, already open by the caller, as the root `root` in place of opening it.
  void adopt_root(const std::filesystem::path& root, SharedFolder folder);

  // Opens the regular file `relative` below `root` for reading, without following a link,
  // only when it is still the file `identity` with the handle `handle` (file_handle_of;
  // not compared when empty): anything else standing there fails, naming `display_path`
  // ("ya no es el archivo que se escribió", kind Other; a link ELOOP).
  std::expected<InputFile, IoError> open_file(const std::filesystem::path& root,
                                              const std::filesystem::path& relative,
                                              const FileIdentity& identity,
                                              std::string_view handle,
                                              const std::filesystem::path& display_path);

  // Takes away every folder this cache made, deepest first, each only while it is empty
  // and still the folder that was made at that place: it is looked at relative to the
  // held folder above it (levels below the root are reached from the root without
  // following a link), never through its path. Failures are ignored.
  void remove_made();

 private:
  struct MadeBelow {
    SharedFolder root;               // the root it was made below
    std::vector<std::string> names;  // its components below that root
    FileIdentity identity;
  };
  struct MadeLevel {
    SharedFolder parent;  // the folder it was made in
    std::string name;
    FileIdentity identity;
  };

  std::expected<void, IoError> hold_root(const std::filesystem::path& root);

  std::filesystem::path root_;
  std::vector<std::string> names_;  // the components below the root, one per level
  std::vector<SharedFolder> chain_;  // the root, then the folder of each name
  std::vector<MadeBelow> made_;  // folders made below a root, in the order they were made
  std::vector<MadeLevel> root_made_;  // levels of a root made for it, in the same order
};

// A file being written in a folder, which takes its name only when it is complete.
//
// When nothing has the name yet, the file is created under it exclusively (the common
// case costs one system call). When a regular file has it, the new file is created
// exclusively beside it under a temporary name (".morvek-" and 16 random hex digits) and
// renamed over the old one by commit(), so a failed or cancelled file leaves the old one
// as it was. Nothing of that name is ever opened: a link there fails with ELOOP (see
// is_link_refusal), a folder with EISDIR, a FIFO, socket or device with "no es un archivo
// normal" (kind PermissionDenied), and a file listed in `keep` (the files a run reads)
// with "no se puede escribir sobre el archivo que se está leyendo" (kind Other). Errors
// name `display_path`, the file's final path.
//
// Abandoned (its file removed: the new one or the temporary one) unless committed,
// including on destruction. Holds `folder` open until then. Move-only; one thread.
class PendingFile {
 public:
  static std::expected<PendingFile, IoError> create(SharedFolder folder,
                                                    const std::filesystem::path& display_path,
                                                    std::string_view name,
                                                    std::span<const FileIdentity> keep = {},
                                                    mode_t permissions = 0644);

  PendingFile() = default;
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // The file being written; its path() is writing_path().
  OutputFile& file() { return file_; }
  // Where the file will stand once committed.
  const std::filesystem::path& path() const { return path_; }
  // Where the data goes until then: path(), or the temporary file beside it.
  const std::filesystem::path& writing_path() const { return file_.path(); }
  // True when an existing file is being replaced.
  bool replaces() const { return !temporary_name_.empty(); }
  // The file written: what stands at path() once committed, and its file_handle_of.
  const FileIdentity& identity() const { return identity_; }
  const std::string& handle() const { return handle_; }

  // Flushes and closes the file (when still open) and, when it replaces a file, renames it
  // over that one once its temporary name still holds the file written (holds_file); else
  // fails with not_the_written_file naming path(). On failure the file is abandoned and the
  // old one stays.
  std::expected<void, IoError> commit();
  // Closes the file and removes it while its name still holds the file written (whatever
  // was put in its place stays; the old file, if any, is untouched). Failures ignored.
  void abandon();

 private:
  SharedFolder folder_;          // held open while the file may still be renamed or removed
  std::string name_;             // the final name in folder_
  std::string temporary_name_;   // empty when writing under name_ directly
  std::filesystem::path path_;
  OutputFile file_;
  FileIdentity identity_;
  std::string handle_;
  bool pending_ = false;         // a file of ours exists that commit() has not settled
};

// True for the failure that a link met on the way gives.
bool is_link_refusal(const IoError& error);

}  // namespace morvek::platform
