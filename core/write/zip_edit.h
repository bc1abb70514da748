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
#include "core/common/format.h"
#include "core/common/progress.h"
#include "core/write/inputs.h"
#include "platform/staged_output.h"

namespace morvek {

namespace zip {
class ZipWriter;
}

// The file an edit of `archive` rewrites, beside which its temporary files go: a symbolic
// link's final target (the link itself stays), else the path itself.
std::filesystem::path zip_edit_target(const std::filesystem::path& archive);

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
  // What the add stage will read, for the progress total (kept compressed bytes plus
  // this, at least 1). Only counted under the Add rule.
  uint64_t added_bytes = 0;
  // The add command's stage: writes the new entries after the kept ones, into `writer`
  // over `rebuilt` (the new archive's temporary file, in whose folder a stage's own files
  // go). Its progress runs on from `base` (the kept entries' compressed bytes) up to
  // `total`.
  std::function<Result<void>(zip::ZipWriter& writer, const platform::TemporaryFile& rebuilt,
                             uint64_t base, uint64_t total)>
      add_stage;
};

struct ZipRewriteResult {
  uint64_t files = 0;  // file entries in the new archive (kept, or all on the copy path)
  uint64_t dirs = 0;
  uint64_t bytes_out = 0;  // size of the new archive
};

// Rebuilds `archive` in "<archive>.nuevo.<random>.tmp" (created exclusively, so a file left
// there by anyone is neither touched nor in the way, with the archive's permission bits)
// and renames it over the archive. The new file and the additions file are reached only
// through their descriptors and their folder's handle once made; the rename happens only
// while the temporary name still holds the new file (else Io naming it, "el archivo
// temporal fue reemplazado", and the archive stays as it was). An archive
// path that is a symbolic link is edited through: its target is rebuilt beside the target
// and replaced, and the link stays. Kept plain entries are copied raw; kept encrypted
// entries are decrypted with the password and written again (Deflate 6, AES-256). When
// nothing is dropped the file is copied and only its central directory rewritten; an add
// with a password then first reads one encrypted entry whole, so that a password that
// does not open the archive is refused (WrongPassword) before anything is written with
// it. Under the Add rule with a password, the AES method fields are fixed up once the new
// file is finished.
// Progress: (compressed bytes copied, compressed bytes kept, name) before each kept entry,
// and (total, total, "") once the archive has been replaced, whose answer no longer
// matters then.
//
// The archive is claimed for the whole run (platform::FileClaim): a second edit of the same
// file, from this process or another, is refused while one runs, and an archive that
// another program replaced or rewrote meanwhile is never replaced by the rebuild.
//
// Errors: Io (open, create, copy, write, size, rename; "otra operación está modificando el
// archivo" while another edit holds it; "el archivo cambió mientras se editaba" when it is
// no longer the file that was read), Unsupported (one disk of a split set: "agregar a" or
// "quitar de" " un zip dividido en varias partes: <archive>"), Zip (damaged archive or
// local header of a kept entry, both found before anything is written; damaged data of an
// entry read with the password, naming it: a WinZip AES entry whose verifier matched but
// whose authentication code, checksum or compressed data fails; writer failures; a new
// archive that reads back with fewer entries than were kept), PasswordRequired (an
// encrypted entry must be written again and no password was given; nothing is written),
// WrongPassword (the password fails its check, or a traditionally encrypted entry that
// passed its one-byte check fails in its data), Cancelled. On any error the archive is
// unchanged and the temporary files this run created are removed.
Result<ZipRewriteResult> rewrite_zip(const std::filesystem::path& archive, const ZipRewrite& how);

// Removes every entry named in `names`, or lying under one of them (trailing '/' ignored,
// case significant). Returns output = the archive, files and dirs left, bytes_in 0 and
// bytes_out = the new size.
Result<OperationStats> remove_from_zip(const std::filesystem::path& archive,
                                       const std::vector<std::string>& names,
                                       std::optional<std::string> password,
                                       const ProgressFn& progress);

// Puts `entries` (collect_inputs of the new inputs) into the zip `archive`: old entries
// whose trimmed name equals a new entry's trimmed name are dropped (exact equality only),
// the kept ones are copied as rewrite_zip copies them, then compress_zip writes the new
// entries at `level` (AES-256 with a password) into "<archive>.agregar.<random>.tmp",
// created exclusively, whose entries are merged raw at the end. Without a password, an archive
// holding any encrypted entry answers PasswordRequired before anything is written.
// Progress: total = the kept entries' compressed bytes + the new files' sizes (at least
// 1); the new-entries stage runs on from the kept bytes.
//
// Returns output = the archive, files and dirs = kept plus written, bytes_in = the bytes
// read from the new inputs, bytes_out = the new archive's size, skipped = the inputs
// compress_zip left out. Errors: as rewrite_zip and compress_zip. After a failure the
// archive is unchanged and no temporary file of this run stays.
Result<OperationStats> add_to_zip(const std::filesystem::path& archive,
                                  const std::vector<InputEntry>& entries, CompressionLevel level,
                                  std::optional<std::string> password, const ProgressFn& progress);

}  // namespace morvek
