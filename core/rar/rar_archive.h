// One pass over a RAR archive through the UnRAR library: open it, read its headers in
// order, and skip, test or extract each entry. The only file that includes the library's
// header is rar_archive.cpp.
//
// Threading: a RarArchive belongs to the thread that opened it; every library call, and
// the library's callback, happens on that thread (the library may decode with threads of
// its own inside a call). Library exceptions never leave this module: they become the
// failure "Unknown error" (21).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/rar/rar_error.h"
#include "platform/file_time.h"

namespace morvek {

// What a header says about links. RAR 5 keeps links and repeated files as references.
enum class RarLinkKind {
  None,
  Link,  // a symbolic link or junction: never created
  Copy,  // a hard link or a file copy: the same data as the earlier entry link_target names
};

struct RarHeader {
  std::string name;  // rar_entry_name of the header's wide name
  uint64_t size = 0;  // uncompressed, as the header announces it
  bool is_dir = false;
  bool encrypted = false;
  // The header's DOS date and time, read as local time; none when invalid or when the
  // entry carries no time at all.
  std::optional<platform::FileTime> modified;
  RarLinkKind link = RarLinkKind::None;
  std::string link_target;  // for Copy, with '\' turned into '/'
};

class RarArchive {
 public:
  enum class Purpose { List, Extract };

  // Opens `archive` (later volumes of a set are found by the library beside it). A
  // non-empty `password` is handed to the library; one that holds a NUL byte cannot be,
  // and fails as a wrong password (24). Sets the UTF-8 character-type locale first.
  static std::expected<RarArchive, RarFailure> open(const std::filesystem::path& archive,
                                                    Purpose purpose, std::string_view password);

  RarArchive(RarArchive&& other) noexcept;
  RarArchive& operator=(RarArchive&& other) noexcept;
  RarArchive(const RarArchive&) = delete;
  RarArchive& operator=(const RarArchive&) = delete;
  ~RarArchive();  // closes the library's handle

  // The next header, or none at the end of the archive. When the headers are encrypted
  // and a password was given, damaged headers (12) are reported as a wrong password (24):
  // the library cannot tell the two apart. Each header must be skipped, tested or
  // extracted before the next one is read.
  std::expected<std::optional<RarHeader>, RarFailure> next_header();

  std::expected<void, RarFailure> skip();
  // Decodes the entry and checks it; writes nothing.
  std::expected<void, RarFailure> test();
  // The library writes the entry to exactly `file`, replacing a file there (it follows a
  // link at that name: callers make sure there is none). `folder` is the folder extraction
  // goes to; the library keeps its own link checks inside it.
  std::expected<void, RarFailure> extract(const std::filesystem::path& folder,
                                          const std::filesystem::path& file);

 private:
  struct State;
  explicit RarArchive(std::unique_ptr<State> state);
  std::expected<void, RarFailure> process(int operation, const std::filesystem::path* folder,
                                          const std::filesystem::path* file);

  std::unique_ptr<State> state_;
};

}  // namespace morvek
