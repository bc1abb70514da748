// Editing zip archives by rebuilding them beside themselves: entries are removed (or, for
// the add command, replaced and appended) and the new file is renamed over the archive.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/archive_error.h"
#include "core/common/progress.h"

namespace morvek {

namespace zip {
class ZipWriter;
}

// "<archive>.nuevo.tmp" and "<archive>.agregar.tmp" beside the archive ("salida" stands in
// for a missing file name).
std::filesystem::path zip_rebuild_path(const std::filesystem::path& archive);
std::filesystem::path zip_additions_path(const std::filesystem::path& archive);

// A name without its trailing '/' ("docs//" -> "docs"); a trailing '\' stays.
std::string_view trim_entry_name(std::string_view name);

struct ZipRewrite {
  // Which old entries go, by stored name.
  std::function<bool(std::string_view name)> drop;
  // Empty: none given.
  std::optional<std::string> password;
  ProgressFn progress;
  // When a missing password stops the rewrite: removing needs one only to write kept
  // encrypted entries again; adding needs one whenever the archive holds encrypted entries
  // and new entries are to be written (or kept encrypted ones rewritten).
  enum class PasswordRule { Remove, Add };
  PasswordRule password_rule = PasswordRule::Remove;
  bool adds_entries = false;
  // The add command's stage: writes the new entries after the kept ones.
  std::function<Result<void>(zip::ZipWriter& writer)> add_stage;
};

struct ZipRewriteResult {
  uint64_t files = 0;  // file entries in the new archive (kept, or all on the copy path)
  uint64_t dirs = 0;
  uint64_t bytes_out = 0;  // size of the new archive
};

// Rebuilds `archive` in "<archive>.nuevo.tmp" (created exclusively, never over a stranger's
// file) and renames it over the archive. Kept plain entries are copied raw; kept encrypted
// entries are decrypted with the password and written again (Deflate 6, AES-256). When
// nothing is dropped the file is copied and only its central directory rewritten.
// Progress: (compressed bytes copied, compressed bytes kept, name) before each kept entry,
// and (total, total, "") once the archive has been replaced, whose answer no longer
// matters then.
//
// Errors: Io (open, create, copy, write, size, rename), Zip (damaged archive, writer
// failures), PasswordRequired (an encrypted entry must be written again and no password
// was given; nothing is written), WrongPassword (the password fails, or reading a
// re-encrypted entry fails its authentication or checksum), Cancelled. On any error the archive is unchanged and the
// temporary files this run created are removed.
Result<ZipRewriteResult> rewrite_zip(const std::filesystem::path& archive, const ZipRewrite& how);

// Removes every entry named in `names`, or lying under one of them (trailing '/' ignored,
// case significant). Returns output = the archive, files and dirs left, bytes_in 0 and
// bytes_out = the new size.
Result<OperationStats> remove_from_zip(const std::filesystem::path& archive,
                                       const std::vector<std::string>& names,
                                       std::optional<std::string> password,
                                       const ProgressFn& progress);

}  // namespace morvek
