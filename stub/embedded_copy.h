// The archive a self-extractor carries, copied out of its own file so that the extraction
// engine can read it by name like any other archive.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/common/archive_error.h"
#include "core/common/progress.h"
#include "core/common/sfx_trailer.h"
#include "platform/beneath.h"

namespace kordel {

// The progress name of the copying.
inline constexpr std::string_view kCopyProgressName = "preparando";

// Owns the copy: destroying it removes the file and the folder made for it (errors
// ignored), both through the folders held open since they were made. Move-only.
class EmbeddedCopy {
 public:
  // Copies `payload`'s bytes out of `executable` into a folder of its own, made afresh
  // below the private temporary folder's "sfx" (so no two runs meet), as
  // "<stem>-<archive_offset>.<format_tag>": the tag as extension lets the engine recognise
  // the format by name; `stem` is the executable's stem, "sfx" when empty. Reads up to
  // 1 MiB at a time and reports (copied, length or 1 when 0, "preparando") after each.
  // Errors: Io (temporary folder, open, read, write, and a file that ends before the
  // announced length); Cancelled when `progress` says no. A failure leaves nothing.
  static morvek::Result<EmbeddedCopy> make(const std::filesystem::path& executable,
                                           const morvek::SfxPayload& payload,
                                           std::string_view stem,
                                           const morvek::ProgressFn& progress);

  EmbeddedCopy(EmbeddedCopy&& other) noexcept;
  EmbeddedCopy& operator=(EmbeddedCopy&&) = delete;
  EmbeddedCopy(const EmbeddedCopy&) = delete;
  EmbeddedCopy& operator=(const EmbeddedCopy&) = delete;
  ~EmbeddedCopy();

  // Where the copy stands.
  const std::filesystem::path& path() const { return file_; }

  // The path the engine reads the copy by, once it is checked to lead to the file written
  // (Io "ya no es el archivo que se escribió" naming it otherwise).
  morvek::Result<std::filesystem::path> checked_path() const;

 private:
  EmbeddedCopy() = default;

  morvek::platform::SharedFolder base_;    // "sfx"; empty once moved from
  morvek::platform::SharedFolder folder_;  // the copy's own folder, in base_
  std::string folder_name_;
  morvek::platform::FileIdentity folder_identity_;
  std::string name_;                       // the copy's name in folder_; empty until created
  morvek::platform::FileIdentity identity_;
  std::filesystem::path file_;
};

}  // namespace kordel
