#include "core/zip/zip_extract.h"

#include <algorithm>
#include <vector>

#include "core/common/dos_time.h"
#include "core/zip/aes_keys_ahead.h"
#include "core/zip/zip_reader.h"
#include "platform/path_text.h"
#include "platform/system_info.h"

namespace morvek {
namespace {

// Keys derived ahead: at most this many threads, at most this many entries ahead.
constexpr unsigned kMaxKeyThreads = 32;
constexpr size_t kKeysAheadWindow = 512;

std::optional<platform::FileTime> modified_of(const zip::ZipEntry& entry) {
  return dos_time_to_file_time(entry.modified.date, entry.modified.time);
}

// A failure while the entry's data is read: a wrong password for a traditionally encrypted
// entry, else damaged data (asking again for a right password would never end), reported
// with the entry's name as an input/output failure like that of a plain entry.
ArchiveError read_failure(const zip::ZipEntry& entry, const ArchiveError& failure) {
  const ArchiveError error = zip::content_read_failure(entry, failure);
  if (error.kind() == ErrorKind::WrongPassword || error.kind() == ErrorKind::Io) return error;
  return ArchiveError(platform::IoError::custom(platform::IoErrorKind::Other, error.detail()));
}

// The archive as a zip read whole. One disk of a split set is refused by name: its
// entries' offsets point into the other disks, so it would only read as damaged.
Result<zip::ZipArchive> open_whole_zip(const std::filesystem::path& archive) {
  auto source = zip::FileSource::open(archive);
  if (!source) return std::unexpected(ArchiveError(source.error()));
  MORVEK_TRY(zip::refuse_split_set(**source, "leer", platform::path_text(archive)));
  return zip::ZipArchive::open(std::shared_ptr<const zip::ReadSource>(std::move(*source)));
}

struct Run {
  Run(const ExtractMode& m, const ProgressFn& p) : mode(m), progress(p) {}
  const ExtractMode& mode;
  const ProgressFn& progress;
  uint64_t total = 1;
  uint64_t done = 0;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kExtractReadSize, 0);
  OperationStats stats;
  std::optional<zip::AesKeysAhead> keys;
};

// The entries that open with a key derived ahead: wanted, flagged encrypted and WinZip AES,
// met with a password. Their keys are taken in this order.
bool opens_with_aes_key(const ExtractMode& mode, const zip::ZipEntry& entry) {
  return entry.encrypted() && entry.encryption == zip::Encryption::WinZipAes &&
         entry_wanted(mode, entry.name);
}

Result<void> copy_entry(Run& run, const zip::ZipEntry& entry, zip::EntryReader& reader,
                        EntryOutput& output) {
  uint64_t produced = 0;
  uint64_t reads = 0;
  for (;;) {
    auto got = reader.read(run.buffer);
    if (!got) {
      abandon_entry_output(output);
      return std::unexpected(read_failure(entry, got.error()));
    }
    if (*got == 0) break;
    if (auto written = write_entry_output(output, std::span(run.buffer).first(*got)); !written) {
      abandon_entry_output(output);
      return written;
    }
    produced += *got;
    if (++reads % kExtractReadsPerReport == 0 &&
        !report(run.progress, std::min(run.done + produced, run.total), run.total, entry.name)) {
      abandon_entry_output(output);
      return std::unexpected(ArchiveError::cancelled());
    }
  }
  MORVEK_TRY(finish_entry_output(output, modified_of(entry)));
  run.stats.bytes_in += entry.compressed_size;
  run.stats.bytes_out += produced;
  run.done += produced;
  ++run.stats.files;
  return {};
}

Result<void> extract_entry(Run& run, const zip::ZipArchive& zip, size_t index,
                           std::optional<std::string_view> password) {
  const zip::ZipEntry& entry = zip.entry(index);
  if (!entry_wanted(run.mode, entry.name)) return {};
  if (entry.encrypted() && !password) return std::unexpected(ArchiveError::password_required());
  std::optional<zip::DerivedAesKey> key;
  if (run.keys && opens_with_aes_key(run.mode, entry)) key = run.keys->take();
  MORVEK_ASSIGN_OR_RETURN(auto reader, zip.open_entry(index, entry.encrypted() ? password : std::nullopt,
                                                      key ? &*key : nullptr));

  const auto relative = zip_enclosed_path(entry.name);
  if (!relative) return std::unexpected(ArchiveError::unsafe_entry(entry.name));
  if (!report(run.progress, std::min(run.done, run.total), run.total, entry.name)) {
    return std::unexpected(ArchiveError::cancelled());
  }
  if (entry.is_dir()) {
    MORVEK_TRY(create_entry_folder(run.mode, entry.name, *relative));
    ++run.stats.dirs;
    return {};
  }
  MORVEK_ASSIGN_OR_RETURN(auto output, open_entry_output(run.mode, entry.name, *relative));
  return copy_entry(run, entry, *reader, output);
}

}  // namespace

Result<OperationStats> extract_zip(const std::filesystem::path& archive, const ExtractMode& mode,
                                   std::string_view password, const ProgressFn& progress) {
  MORVEK_ASSIGN_OR_RETURN(const auto zip, open_whole_zip(archive));
  Run run(mode, progress);
  uint64_t total = 0;
  for (size_t i = 0; i < zip.size(); ++i) {
    MORVEK_TRY(zip.locate(i));
    const uint64_t size = zip.entry(i).uncompressed_size;
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }
  run.total = std::max<uint64_t>(total, 1);
  const std::optional<std::string_view> given =
      password.empty() ? std::nullopt : std::optional<std::string_view>(password);
  if (given) {
    // Deriving a key costs more than the data of most entries: workers derive them ahead
    // while this thread reads the entries in order, so every error still comes at its entry.
    std::vector<size_t> aes_entries;
    for (size_t i = 0; i < zip.size(); ++i) {
      if (opens_with_aes_key(mode, zip.entry(i))) aes_entries.push_back(i);
    }
    const unsigned processors = platform::processor_count();
    if (aes_entries.size() > 1 && processors > 1) {
      run.keys.emplace(std::string(*given), aes_entries.size(),
                       [&zip, aes_entries](size_t position) { return zip.aes_salt(aes_entries[position]); },
                       std::min(processors, kMaxKeyThreads), kKeysAheadWindow);
    }
  }
  for (size_t i = 0; i < zip.size(); ++i) MORVEK_TRY(extract_entry(run, zip, i, given));
  MORVEK_TRY(report_finished(progress, run.total));
  return std::move(run.stats);
}

Result<ArchiveListing> list_zip(const std::filesystem::path& archive) {
  MORVEK_ASSIGN_OR_RETURN(const auto zip, open_whole_zip(archive));
  ArchiveListing listing;
  listing.entries.reserve(zip.size());
  for (const zip::ZipEntry& entry : zip.entries()) {
    listing.entries.push_back({entry.name, entry.uncompressed_size, entry.is_dir(),
                               entry.encrypted(), modified_of(entry)});
    listing.needs_password = listing.needs_password || entry.encrypted();
  }
  return listing;
}

}  // namespace morvek
