#include "core/write/zip_edit.h"

#include <array>
#include <ctime>

#include "core/common/dos_time.h"
#include "core/zip/archive_writer.h"
#include "core/zip/zip_reader.h"
#include "platform/output_file.h"
#include "platform/path_text.h"

namespace morvek {
namespace {

constexpr size_t kCopyPiece = 8192;

std::filesystem::path sibling(const std::filesystem::path& archive, std::string_view suffix) {
  const auto name = platform::file_name(archive);
  const std::string file =
      (name ? platform::path_text(*name) : std::string("salida")) + std::string(suffix);
  const auto folder = platform::parent_folder(archive);
  return folder && !folder->empty() ? *folder / file : std::filesystem::path(file);
}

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

// The old entry's time when it holds a valid one, else now.
zip::DosDateTime time_for_rewrite(const zip::ZipEntry& entry) {
  if (dos_time_to_file_time(entry.modified.date, entry.modified.time)) return entry.modified;
  return zip::dos_time_from_seconds(std::time(nullptr)).value_or(zip::kDosEpoch);
}

// Decrypts an encrypted entry and writes it again, compressed and encrypted anew.
Result<void> rewrite_encrypted(zip::ZipWriter& writer, const zip::ZipArchive& zip, size_t index,
                               const std::string& password) {
  const zip::ZipEntry& entry = zip.entry(index);
  auto reader = zip.open_entry(index, password);
  if (!reader) {
    if (reader.error().kind() == ErrorKind::WrongPassword) return std::unexpected(reader.error());
    return std::unexpected(ArchiveError::zip(reader.error().detail()));
  }
  zip::EntryOptions options;
  options.method = 8;
  options.level = 6;
  options.password = password;
  options.large_file = true;
  options.modified = time_for_rewrite(entry);
  if (auto started = writer.start_file(entry.name, options); !started) {
    return std::unexpected(ArchiveError::zip(started.error().detail()));
  }
  // Only what reading the old entry meets (a failed authentication code or checksum)
  // speaks of the password; a failure to write the new archive is the writer's own.
  std::array<uint8_t, kCopyPiece> piece;
  for (;;) {
    auto n = (*reader)->read(piece);
    if (!n) return std::unexpected(ArchiveError::wrong_password());
    if (*n == 0) return {};
    MORVEK_TRY(writer.write(std::span(piece).first(*n)));
  }
}

Result<void> copy_into(const std::filesystem::path& from, platform::OutputFile& out) {
  MORVEK_ASSIGN_OR_RETURN(auto in, platform::real_file_system().open_input(from));
  std::vector<uint8_t> block(1024 * 1024);
  for (;;) {
    MORVEK_ASSIGN_OR_RETURN(const size_t n, in.read(block));
    if (n == 0) return {};
    MORVEK_TRY(out.write(std::span(block).first(n)));
  }
}

// Every entry dropped or kept by the survey: the kept ones go into a new archive.
Result<void> rebuild(const zip::ZipArchive& zip, const Survey& s, const ZipRewrite& how,
                     platform::OutputFile& out, ZipRewriteResult& result) {
  zip::ZipWriter writer(out);
  const uint64_t total = std::max<uint64_t>(s.total, 1);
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
  if (how.add_stage) MORVEK_TRY(how.add_stage(writer));
  MORVEK_TRY(writer.finish());
  return {};
}

// Nothing dropped: the file is copied and its central directory written again.
Result<void> copy_and_append(const std::filesystem::path& archive,
                             const std::filesystem::path& rebuilt, platform::OutputFile& created,
                             const ZipRewrite& how, ZipRewriteResult& result) {
  MORVEK_TRY(copy_into(archive, created));
  MORVEK_TRY(created.close());
  MORVEK_ASSIGN_OR_RETURN(const auto copy, zip::ZipArchive::open_file(rebuilt));
  for (const zip::ZipEntry& entry : copy.entries()) ++(entry.is_dir() ? result.dirs : result.files);
  auto out = platform::OutputFile::open_existing(rebuilt, 64 * 1024);
  if (!out) return std::unexpected(ArchiveError(out.error().at(platform::path_text(rebuilt))));
  MORVEK_ASSIGN_OR_RETURN(auto writer, zip::ZipWriter::append(*out, copy));
  if (how.add_stage) MORVEK_TRY(how.add_stage(writer));
  MORVEK_TRY(writer.finish());
  MORVEK_TRY(out->close());
  return {};
}

}  // namespace

std::filesystem::path zip_rebuild_path(const std::filesystem::path& archive) {
  return sibling(archive, ".nuevo.tmp");
}

std::filesystem::path zip_additions_path(const std::filesystem::path& archive) {
  return sibling(archive, ".agregar.tmp");
}

std::string_view trim_entry_name(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

Result<ZipRewriteResult> rewrite_zip(const std::filesystem::path& archive, const ZipRewrite& how) {
  const auto rebuilt = zip_rebuild_path(archive);
  MORVEK_ASSIGN_OR_RETURN(const auto zip, zip::ZipArchive::open_file(archive));
  const Survey s = survey(zip, how);
  if (!how.password) {
    const bool rewrites_encrypted = s.dropped && s.kept_encrypted;
    const bool needed = how.password_rule == ZipRewrite::PasswordRule::Add
                            ? s.any_encrypted && (how.adds_entries || rewrites_encrypted)
                            : rewrites_encrypted;
    if (needed) return std::unexpected(ArchiveError::password_required());
  }

  ZipRewriteResult result;
  // Created exclusively: a file of that name that this run did not make is left alone.
  auto created = platform::OutputFile::create(rebuilt, platform::CreateMode::Exclusive, 0644,
                                              64 * 1024);
  if (!created) return std::unexpected(ArchiveError(created.error().at(platform::path_text(rebuilt))));
  platform::OutputFile& out = *created;
  auto built = [&]() -> Result<void> {
    if (s.dropped) {
      MORVEK_TRY(rebuild(zip, s, how, out, result));
      MORVEK_TRY(out.close());
    } else {
      MORVEK_TRY(copy_and_append(archive, rebuilt, out, how, result));
    }
    MORVEK_ASSIGN_OR_RETURN(const auto info, platform::metadata(rebuilt, platform::FollowLinks::No));
    result.bytes_out = info.size;
    MORVEK_TRY(platform::rename_replacing(rebuilt, archive));
    return {};
  }();
  if (!built) {
    platform::remove_quietly(rebuilt);
    return std::unexpected(built.error());
  }
  // The archive has been replaced: a cancel now would undo nothing, so its answer is not
  // turned into an error.
  report(how.progress, std::max<uint64_t>(s.total, 1), std::max<uint64_t>(s.total, 1), "");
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

}  // namespace morvek
