// One pass over a RAR archive through the UnRAR library: open it, read its headers in
// order, and skip or test each entry, its data handed to Morvek as it is decoded (the
// library never writes a file). The only file that includes the library's header is
// rar_archive.cpp.
//
// Threading: a RarArchive belongs to the thread that opened it; every library call, and
// the library's callback, happens on that thread (the library may decode with threads of
// its own inside a call). Library exceptions never leave this module: they become the
// failure "Unknown error" (21).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// Takes each piece of an entry's data as the library decodes it; false stops the library.
using RarDataSink = std::function<bool(std::span<const uint8_t>)>;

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

  // The next header, or none at the end of the archive. The library answers "end" also
  // when it cannot read a header, so that answer is taken only when the file it read last
  // ends soundly (rar_ending): its end block reached, or, in an archive older than end
  // blocks, its last block ending at the file's end. Otherwise the failure has
  // `unfinished` set and names the entry read last. Archives whose headers are encrypted
  // cannot be walked without the key, nor RAR 1.4 archives at all: for them the library's
  // answer stands.
  // When the headers are encrypted and a password was given, damaged headers (12) are
  // reported as a wrong password (24): the library cannot tell the two apart. Each header
  // must be skipped or tested before the next one is read.
  std::expected<std::optional<RarHeader>, RarFailure> next_header();

  std::expected<void, RarFailure> skip();
  // Decodes the entry and checks it, handing every decoded piece to `sink` (when given)
  // as it comes; the library itself writes nothing anywhere. A false from the sink stops
  // the library: the call then fails, and the sink's owner knows why.
  std::expected<void, RarFailure> test(const RarDataSink& sink = {});

 private:
  struct State;
  explicit RarArchive(std::unique_ptr<State> state);
  std::expected<void, RarFailure> process(int operation, const RarDataSink* sink);
  // Whether the file the library read last ends soundly; the failure to report otherwise.
  std::optional<RarFailure> unfinished() const;

  std::unique_ptr<State> state_;
};

}  // namespace morvek
