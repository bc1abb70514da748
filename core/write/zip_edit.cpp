#include "core/write/zip_edit.h"

#include <sys/stat.h>

#include <array>
#include <ctime>
#include <string>
#include <system_error>
#include <unordered_set>

#include "core/common/dos_time.h"
#include "core/write/zip_writer.h"
#include "core/zip/aes_method_fixup.h"
#include "core/zip/archive_writer.h"
#include "core/zip/zip_format.h"
#include "core/zip/zip_reader.h"
#include "platform/file_claim.h"
#include "platform/output_file.h"
#include "platform/path_text.h"
#include "platform/staged_output.h"

namespace morvek {
namespace {

constexpr size_t kCopyPiece = 8192;

struct Survey {
  std::vector<size_t> kept;
  bool dropped = false;
  bool any_encrypted = false;
  bool kept_encrypted = false;
  uint64_t total = 0;
};

Survey survey(const zip::ZipArchive& zip, const ZipRewrite& how) {
  Survey s;
  for (size_t i = 0; i < zip.size(); ++i) {
    const zip::ZipEntry& entry = zip.entry(i);
    s.any_encrypted = s.any_encrypted || entry.encrypted();
    if (how.drop && how.drop(entry.name)) {
      s.dropped = true;
      continue;
    }
    s.kept.push_back(i);
    s.total += entry.compressed_size;
    s.kept_encrypted = s.kept_encrypted || entry.encrypted();
  }
  return s;
}

// A file this edit wrote, read as a zip through the descriptor it was written with: its
// name may lead elsewhere by now.
Result<zip::ZipArchive> open_written(const platform::TemporaryFile& file) {
  auto source = zip::FileSource::open_descriptor(file.descriptor(), file.path());
  if (!source) return std::unexpected(ArchiveError(source.error()));
  return zip::ZipArchive::open(std::shared_ptr<const zip::ReadSource>(std::move(*source)));
}

// The new archive, read back as any reader will read it, must hold every kept entry: an
// edit that lost some on the way must fail rather than replace the user's archive.
Result<void> check_entries_kept(const platform::TemporaryFile& rebuilt, size_t kept) {
  MORVEK_ASSIGN_OR_RETURN(const auto written, open_written(rebuilt));
  if (written.size() >= kept) return {};
  return std::unexpected(ArchiveError::zip("el archivo nuevo tiene " + std::to_string(written.size()) +
                                           " entradas de las " + std::to_string(kept) +
                                           " que debía conservar"));
}

// The old entry's time when it holds a valid one, else now.
zip::DosDateTime time_for_rewrite(const zip::ZipEntry& entry) {
  if (dos_time_to_file_time(entry.modified.date, entry.modified.time)) return entry.modified;
  return zip::dos_time_from_seconds(std::time(nullptr)).value_or(zip::kDosEpoch);
}

// A failure to open an encrypted entry: the reader's wrong-password error stays, any other
// becomes Zip.
ArchiveError opening_failure(const ArchiveError& error) {
  if (error.kind() == ErrorKind::WrongPassword) return error;
  return ArchiveError::zip(error.detail());
}

// Opens an encrypted entry's content with the password.
Result<std::unique_ptr<zip::EntryReader>> open_encrypted(const zip::ZipArchive& zip, size_t index,
                                                         const std::string& password) {
  auto reader = zip.open_entry(index, password);
  if (!reader) return std::unexpected(opening_failure(reader.error()));
  return reader;
}

// Whether reading this entry whole proves a password: its checksum (traditional
// encryption, over content it has) or its authentication code (WinZip AES, over whatever
// it holds, nothing included) fails a wrong one. An empty traditional entry has only its
// check byte, and a method this reader does not decode cannot be read at all.
bool proves_password(const zip::ZipEntry& entry) {
  if (entry.is_dir()) return false;
  if (entry.compression != zip::kMethodStored && entry.compression != zip::kMethodDeflate) {
    return false;
  }
  if (entry.encryption == zip::Encryption::WinZipAes) return true;
  return entry.encryption == zip::Encryption::ZipCrypto && entry.uncompressed_size > 0;
}

// The quick check of an AES verifier or a ZipCrypto byte lets a wrong password through
// now and then; only reading a whole entry (authentication code and checksum) tells. The
// smallest entry that proves the password is read. When none does, the archive's quick
// checks are made: each lets one wrong password in 256 (or 65,536) through, and together
// far fewer. Once they add up to 64 bits, more would only cost time: an AES check derives
// a key, and an archive may hold any number of them.
Result<void> check_password(const zip::ZipArchive& zip, const std::string& password) {
  std::optional<size_t> smallest;
  for (size_t i = 0; i < zip.size(); ++i) {
    const zip::ZipEntry& entry = zip.entry(i);
    if (!entry.encrypted() || !proves_password(entry)) continue;
    if (!smallest || entry.compressed_size < zip.entry(*smallest).compressed_size) smallest = i;
  }
  if (!smallest) {
    constexpr int kEnoughBits = 64;
    int bits = 0;
    for (size_t i = 0; i < zip.size() && bits < kEnoughBits; ++i) {
      const zip::Encryption scheme = zip.entry(i).encryption;
      if (!zip.entry(i).encrypted() ||
          (scheme != zip::Encryption::ZipCrypto && scheme != zip::Encryption::WinZipAes)) {
        continue;
      }
      if (auto checked = zip.check_password_quickly(i, password); !checked) {
        return std::unexpected(opening_failure(checked.error()));
      }
      bits += scheme == zip::Encryption::WinZipAes ? 16 : 8;
    }
    return {};
  }
  MORVEK_ASSIGN_OR_RETURN(auto reader, open_encrypted(zip, *smallest, password));
  std::array<uint8_t, kCopyPiece> piece;
  for (;;) {
    auto n = reader->read(piece);
    if (!n) return std::unexpected(zip::content_read_failure(zip.entry(*smallest), n.error()));
    if (*n == 0) return {};
  }
}

// Decrypts an encrypted entry and writes it again, compressed and encrypted anew.
Result<void> rewrite_encrypted(zip::ZipWriter& writer, const zip::ZipArchive& zip, size_t index,
                               const std::string& password) {
  const zip::ZipEntry& entry = zip.entry(index);
  MORVEK_ASSIGN_OR_RETURN(auto reader, open_encrypted(zip, index, password));
  zip::EntryOptions options;
  options.method = 8;
  options.level = 6;
  options.password = password;
  options.large_file = true;
  options.modified = time_for_rewrite(entry);
  options.stored_name = {entry.raw_name, (entry.flags & zip::kFlagUtf8) != 0};
  if (auto started = writer.start_file(entry.name, options); !started) {
    return std::unexpected(ArchiveError::zip(started.error().detail()));
  }
  // What reading the old entry meets says whether the password or the data is at fault;
  // a failure to write the new archive is the writer's own.
  std::array<uint8_t, kCopyPiece> piece;
  for (;;) {
    auto n = reader->read(piece);
    if (!n) return std::unexpected(zip::content_read_failure(entry, n.error()));
    if (*n == 0) return {};
    MORVEK_TRY(writer.write(std::span(piece).first(*n)));
  }
}

// The archive as it was surveyed, byte for byte.
Result<void> copy_into(const zip::ReadSource& from, platform::OutputFile& out) {
  std::vector<uint8_t> block(1024 * 1024);
  for (uint64_t at = 0; at < from.size();) {
    const auto piece = std::span(block).first(std::min<uint64_t>(block.size(), from.size() - at));
    MORVEK_TRY(from.read_at(at, piece));
    MORVEK_TRY(out.write(piece));
    at += piece.size();
  }
  return {};
}

// Every entry dropped or kept by the survey: the kept ones go into a new archive.
Result<void> rebuild(const zip::ZipArchive& zip, const Survey& s, const ZipRewrite& how,
                     uint64_t total, platform::TemporaryFile& rebuilt, ZipRewriteResult& result) {
  zip::ZipWriter writer(rebuilt.file());
  uint64_t done = 0;
  for (size_t index : s.kept) {
    const zip::ZipEntry& entry = zip.entry(index);
    if (!report(how.progress, std::min(done, total), total, entry.name)) {
      return std::unexpected(ArchiveError::cancelled());
    }
    if (entry.is_dir()) {
      ++result.dirs;
      MORVEK_TRY(writer.copy_raw(zip, index));
    } else {
      ++result.files;
      if (entry.encrypted()) {
        MORVEK_TRY(rewrite_encrypted(writer, zip, index, *how.password));
      } else {
        MORVEK_TRY(writer.copy_raw(zip, index));
      }
    }
    done += entry.compressed_size;
  }
  if (how.add_stage) MORVEK_TRY(how.add_stage(writer, rebuilt, s.total, total));
  MORVEK_TRY(writer.finish());
  return {};
}

// Nothing dropped: the file is copied and its central directory written again, all
// through the descriptor of the copy.
Result<void> copy_and_append(const zip::ZipArchive& zip, platform::TemporaryFile& rebuilt,
                             const ZipRewrite& how, uint64_t base, uint64_t total,
                             ZipRewriteResult& result) {
  platform::OutputFile& out = rebuilt.file();
  MORVEK_TRY(copy_into(zip.source(), out));
  MORVEK_TRY(out.flush());
  MORVEK_ASSIGN_OR_RETURN(const auto copy, open_written(rebuilt));
  for (const zip::ZipEntry& entry : copy.entries()) ++(entry.is_dir() ? result.dirs : result.files);
  MORVEK_ASSIGN_OR_RETURN(auto writer, zip::ZipWriter::append(out, copy));
  if (how.add_stage) MORVEK_TRY(how.add_stage(writer, rebuilt, base, total));
  MORVEK_TRY(writer.finish());
  MORVEK_TRY(out.close());
  return {};
}

}  // namespace

// The link's target is rebuilt and renamed beside itself, so the link stays a link.
std::filesystem::path zip_edit_target(const std::filesystem::path& archive) {
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(archive, error))) return archive;
  std::filesystem::path target = std::filesystem::canonical(archive, error);
  return error ? archive : target;
}

std::string_view trim_entry_name(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

Result<ZipRewriteResult> rewrite_zip(const std::filesystem::path& archive, const ZipRewrite& how) {
  const std::filesystem::path edited = zip_edit_target(archive);
  // Held to the end: a second edit of the same file is refused meanwhile, instead of both
  // renaming their own rebuild over it and one of them silently losing the other's work.
  MORVEK_ASSIGN_OR_RETURN(const platform::FileClaim claim, platform::FileClaim::take(edited));
  MORVEK_ASSIGN_OR_RETURN(std::shared_ptr<const zip::ReadSource> claimed,
                          zip::FileSource::open_descriptor(claim.fd(), edited));
  const bool adding = how.password_rule == ZipRewrite::PasswordRule::Add;
  // Only the last disk of a split set is at hand: rewritten alone, it would lose the
  // entries whose data lies on the other disks.
  MORVEK_TRY(zip::refuse_split_set(*claimed, adding ? "agregar a" : "quitar de",
                                   platform::path_text(archive)));
  MORVEK_ASSIGN_OR_RETURN(const auto zip, zip::ZipArchive::open(std::move(claimed)));
  const Survey s = survey(zip, how);
  // An archive is rewritten only when it can be read whole: every kept entry's local header
  // must be where the directory puts it before anything is written (the copy path would
  // otherwise never look at it).
  for (size_t index : s.kept) MORVEK_TRY(zip.locate(index));
  if (!how.password) {
    const bool rewrites_encrypted = s.dropped && s.kept_encrypted;
    const bool needed =
        adding ? s.any_encrypted && (how.adds_entries || rewrites_encrypted) : rewrites_encrypted;
    if (needed) return std::unexpected(ArchiveError::password_required());
  } else if ((adding && how.adds_entries && s.any_encrypted) || (s.dropped && s.kept_encrypted)) {
    // Copied raw, the encrypted entries are never read; written again, an empty one is
    // read past its check byte alone. Either way a mistyped password would encrypt the
    // new or rewritten entries unnoticed: it is proved before anything is written.
    MORVEK_TRY(check_password(zip, *how.password));
  }
  const uint64_t total =
      adding ? s.total + std::max<uint64_t>(how.added_bytes, 1) : std::max<uint64_t>(s.total, 1);

  struct stat old_file{};
  if (::fstat(claim.fd(), &old_file) != 0) {
    return std::unexpected(
        ArchiveError(platform::IoError::from_errno_at(errno, platform::path_text(edited))));
  }
  ZipRewriteResult result;
  // "<archive>.nuevo.<random>.tmp", created exclusively: a file left by an earlier run or
  // made by someone else is neither touched nor in the way. From here on it is reached
  // through its descriptor and its folder's handle only.
  auto created = platform::TemporaryFile::create_beside(edited, "nuevo", 0600, 64 * 1024);
  if (!created) return std::unexpected(ArchiveError(created.error()));
  platform::TemporaryFile& rebuilt = *created;
  auto built = [&]() -> Result<void> {
    // The rebuilt archive takes the old one's place with its permission bits.
    if (::fchmod(rebuilt.descriptor(), old_file.st_mode & 07777) != 0) {
      return std::unexpected(
          ArchiveError(platform::IoError::from_errno_at(errno, platform::path_text(edited))));
    }
    if (s.dropped) {
      MORVEK_TRY(rebuild(zip, s, how, total, rebuilt, result));
      MORVEK_TRY(rebuilt.file().close());
    } else {
      MORVEK_TRY(copy_and_append(zip, rebuilt, how, s.total, total, result));
    }
    if (adding && how.password) MORVEK_TRY(zip::fix_aes_method_fields(rebuilt.descriptor()));
    MORVEK_TRY(check_entries_kept(rebuilt, s.kept.size()));
    MORVEK_ASSIGN_OR_RETURN(result.bytes_out, rebuilt.size());
    // A program that does not claim the file may have replaced or rewritten it meanwhile;
    // its version stays.
    MORVEK_TRY(claim.check_unchanged());
    MORVEK_TRY(rebuilt.rename_to(platform::file_name(edited).value_or("").native(), true, edited));
    return {};
  }();
  if (!built) {
    rebuilt.remove();
    return std::unexpected(built.error());
  }
  // The archive has been replaced: a cancel now would undo nothing, so its answer is not
  // turned into an error.
  report(how.progress, total, total, "");
  return result;
}

Result<OperationStats> remove_from_zip(const std::filesystem::path& archive,
                                       const std::vector<std::string>& names,
                                       std::optional<std::string> password,
                                       const ProgressFn& progress) {
  std::vector<std::string_view> requested;
  for (const auto& name : names) requested.push_back(trim_entry_name(name));
  ZipRewrite how;
  how.drop = [&](std::string_view stored) {
    const std::string_view trimmed = trim_entry_name(stored);
    for (std::string_view r : requested) {
      if (trimmed == r || (trimmed.size() > r.size() && trimmed.starts_with(r) &&
                           trimmed[r.size()] == '/')) {
        return true;
      }
    }
    return false;
  };
  if (password && !password->empty()) how.password = std::move(password);
  how.progress = progress;
  MORVEK_ASSIGN_OR_RETURN(const auto result, rewrite_zip(archive, how));
  OperationStats stats;
  stats.output = archive;
  stats.files = result.files;
  stats.dirs = result.dirs;
  stats.bytes_out = result.bytes_out;
  return stats;
}

Result<OperationStats> add_to_zip(const std::filesystem::path& archive,
                                  const std::vector<InputEntry>& entries, CompressionLevel level,
                                  std::optional<std::string> password, const ProgressFn& progress) {
  std::unordered_set<std::string_view> new_names;
  uint64_t added_bytes = 0;
  for (const InputEntry& entry : entries) {
    new_names.insert(trim_entry_name(entry.name));
    if (entry.is_dir) continue;
    if (const auto info = platform::metadata(entry.path)) added_bytes += info->size;
  }
  if (password && password->empty()) password.reset();

  OperationStats added;
  ZipRewrite how;
  how.drop = [&](std::string_view stored) { return new_names.contains(trim_entry_name(stored)); };
  how.password = password;
  how.progress = progress;
  how.password_rule = ZipRewrite::PasswordRule::Add;
  how.adds_entries = !entries.empty();
  how.added_bytes = added_bytes;
  how.add_stage = [&](zip::ZipWriter& writer, const platform::TemporaryFile& rebuilt, uint64_t base,
                      uint64_t total) -> Result<void> {
    // "<archive>.agregar.<random>.tmp" beside the new archive, created exclusively; the new
    // entries are written into it and merged from its descriptor. Removed when dropped.
    auto additions = platform::TemporaryFile::create(rebuilt.folder(), rebuilt.beside(), "agregar");
    if (!additions) return std::unexpected(ArchiveError(additions.error()));
    const ProgressFn inner = OffsetProgress(progress, base, total);
    auto written_additions = compress_zip(entries, *additions, level, password, inner);
    if (!written_additions) {
      return std::unexpected(with_output_named(written_additions.error(), rebuilt.beside(), archive));
    }
    added = std::move(*written_additions);
    MORVEK_ASSIGN_OR_RETURN(const auto written, open_written(*additions));
    return writer.copy_all_raw(written);
  };
  MORVEK_ASSIGN_OR_RETURN(const auto result, rewrite_zip(archive, how));
  OperationStats stats;
  stats.output = archive;
  stats.files = result.files + added.files;
  stats.dirs = result.dirs + added.dirs;
  stats.bytes_in = added.bytes_in;
  stats.bytes_out = result.bytes_out;
  stats.skipped = std::move(added.skipped);
  return stats;
}

}  // namespace morvek
