/*
 * Runs 7z extraction and listing on top of SevenZipReader. extract_7z opens the reader, sizes its
 * decoder threads, sums entry sizes into the progress total, then walks the archive. The walk
 * hands each entry and its data stream to extract_7z_entry, which skips, writes or rejects the
 * entry. A Run shared by every call holds progress counters, statistics, one reused buffer and the
 * first failure. After the walk a stored entry failure wins over the walk's own error; with a
 * password, failures that look like bad data become WrongPassword. list_7z reads only the parsed
 * database and marks entries by their folder's coders.
 */
#include "core/sevenzip/sevenzip_extract.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/sevenzip/sevenzip_folder_decoder.h"
#include "core/sevenzip/sevenzip_reader.h"
#include "platform/path_text.h"
#include "platform/system_info.h"

namespace morvek::sevenzip {
namespace {

constexpr size_t kSkipBufferSize = 8 * 1024;
// Caps the decoder threads asked of the reader, whatever the processor count reports.
constexpr unsigned kMaxDecoderThreads = 8;

// The state one extraction run lends to each entry.
struct Run {
  Run(const ExtractMode& m, const ProgressFn& p) : mode(m), progress(p) {}

  const ExtractMode& mode;
  const ProgressFn& progress;
  // Replaced by max(sum of entry sizes, 1) before the walk, so a progress total is never zero.
  uint64_t total = 1;
  // Counts only bytes written by finished wanted entries; skipped entries add nothing.
  uint64_t done = 0;
  OperationStats stats;
  // Allocated once per run and reused for every entry's reads.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kExtractReadSize);
  // Set by the first failure only, because fail returns Stop and the walk then ends; extract_7z
  // checks it before the walk's own result.
  std::optional<ArchiveError> error;
  // The stored error came from reading an entry's data (not from writing it): with a
  // password, such a failure is what a wrong key produces.
  bool error_is_data_read = false;

  // Every early exit of an entry goes through here, so the error and its data-read flag are always
  // set together.
  WalkStep fail(ArchiveError e, bool data_read = false) {
    error = std::move(e);
    error_is_data_read = data_read;
    return WalkStep::Stop;
  }
};

// Reads an unwanted entry's data to its end and discards it, so the entry costs decoding time but
// writes nothing. A failing read becomes an Io error with a context text.
std::expected<WalkStep, SevenZipError> skip_entry(codec::ByteReader& data) {
  uint8_t scratch[kSkipBufferSize];
  for (;;) {
    auto got = data.read(scratch);
    if (!got) return std::unexpected(SevenZipError::io_failure(got.error(), "saltar entrada"));
    if (*got == 0) return WalkStep::Continue;
  }
}

// Fills `buffer` as far as the data goes, so that reads are whole except the last.
std::expected<size_t, platform::IoError> read_full(codec::ByteReader& data,
                                                   std::span<uint8_t> buffer) {
  // A read returning 0 ends the entry, so a result shorter than the buffer means the data is
  // finished. A 0 therefore comes back on the next call.
  size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = data.read(buffer.subspan(filled));
    if (!got) return got;
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

// The steps run in a fixed order: the wanted check comes before any progress report, so unwanted
// entries are never reported. The path check comes before any output is opened.
std::expected<WalkStep, SevenZipError> extract_7z_entry(Run& run, const FileEntry& entry,
                                                        codec::ByteReader& data) {
  const std::string name = entry.name;
  if (!entry_wanted(run.mode, name)) return skip_entry(data);
  if (!report(run.progress, run.done, run.total, name)) return run.fail(ArchiveError::cancelled());
  // An unsafe name stops the whole run, not just this entry; entries already written stay.
  auto relative = safe_relative_path(name);
  if (!relative) return run.fail(ArchiveError::unsafe_entry(name));
  if (entry.is_dir) {
    if (auto made = create_entry_folder(run.mode, name, *relative); !made) {
      return run.fail(made.error());
    }
    ++run.stats.dirs;
    return WalkStep::Continue;
  }
  auto output = open_entry_output(run.mode, name, *relative);
  if (!output) return run.fail(output.error());
  uint64_t produced = 0;
  // Counting reads from 1 makes the 16th, 32nd and so on read trigger a report.
  for (uint64_t reads = 1;; ++reads) {
    auto got = read_full(data, run.buffer);
    if (!got) {
      abandon_entry_output(*output);
      // Only this failure is tagged as a data read, so extract_7z can tell a bad key from a failed
      // write.
      return run.fail(ArchiveError(got.error()), true);
    }
    if (*got == 0) break;
    if (auto written = write_entry_output(*output, std::span(run.buffer).first(*got)); !written) {
      abandon_entry_output(*output);
      return run.fail(written.error());
    }
    produced += *got;
    // Example: after a 1-byte entry, the 16th 64 KiB read of the next entry reports done = 1 + 16
    // * 65536. The min keeps done from passing total.
    if (reads % kExtractReadsPerReport == 0 &&
        !report(run.progress, std::min(run.done + produced, run.total), run.total, name)) {
      abandon_entry_output(*output);
      return run.fail(ArchiveError::cancelled());
    }
  }
  // The entry's mtime is applied here. Statistics change only after this succeeds, so a failed
  // entry is never counted.
  if (auto finished = finish_entry_output(*output, entry.mtime); !finished) {
    return run.fail(finished.error());
  }
  run.stats.bytes_out += produced;
  run.done += produced;
  ++run.stats.files;
  return WalkStep::Continue;
}

// Used only when a password was given, to decide that a failure means a wrong key.
bool is_data_failure(const platform::IoError& error) {
  // Decoders and CRC checks report kind Other; so do unclassified system errors.
  return error.kind() == platform::IoErrorKind::Other;
}

// What a failed walk means when a password was given: data that does not decrypt,
// decode or check is most likely the wrong key.
ArchiveError walk_failure(const SevenZipError& error, bool have_password) {
  // Without a password every error keeps its own mapping, so damage is never reported as
  // WrongPassword.
  if (have_password) {
    switch (error.kind) {
      case SevenZipErrorKind::ChecksumFailed:
      case SevenZipErrorKind::Other: return ArchiveError::wrong_password();
      // An Io error counts as a wrong key only when its IoError is of kind Other; other I/O kinds
      // stay Io.
      case SevenZipErrorKind::Io:
        if (error.io && is_data_failure(*error.io)) return ArchiveError::wrong_password();
        break;
      default: break;
    }
  }
  return from_7z_error(error);
}

}  // namespace

Result<OperationStats> extract_7z(const std::filesystem::path& archive, const ExtractMode& mode,
                                  std::string_view password, const ProgressFn& progress) {
  auto reader = SevenZipReader::open(archive, password);
  if (!reader) return std::unexpected(from_7z_open_error(reader.error(), archive));
  // A processor count of 0 still gets one decoder thread. Example: 16 processors give min(16, 8) =
  // 8.
  const unsigned processors = platform::processor_count();
  reader->set_decoder_threads(processors == 0 ? 1 : std::min(processors, kMaxDecoderThreads));

  Run run(mode, progress);
  uint64_t total = 0;
  // All entries are summed, wanted or not. Example: in OneEntry mode over three 3000-byte files
  // the total is 9000 while only one entry is written.
  for (const FileEntry& entry : reader->entries()) total += entry.size;
  run.total = std::max<uint64_t>(total, 1);
  switch (mode.kind) {
    case ExtractMode::Kind::Extract: run.stats.output = mode.destination; break;
    case ExtractMode::Kind::OneEntry: run.stats.output = mode.target; break;
    case ExtractMode::Kind::Test: run.stats.output = archive; break;
  }

  auto walked = reader->walk([&run](const FileEntry& entry, codec::ByteReader& data) {
    return extract_7z_entry(run, entry, data);
  });
  const bool have_password = !password.empty();
  // An entry failure is checked first. It ended the walk through Stop, and its own error is more
  // specific than anything the walk returns.
  if (run.error) {
    if (have_password && run.error_is_data_read && run.error->io() &&
        is_data_failure(*run.error->io())) {
      return std::unexpected(ArchiveError::wrong_password());
    }
    return std::unexpected(*run.error);
  }
  if (!walked) return std::unexpected(walk_failure(walked.error(), have_password));

  // bytes_in is read only after a successful walk, so it is the archive's size on disk.
  auto info = platform::metadata(archive);
  if (!info) return std::unexpected(ArchiveError(info.error().at(platform::path_text(archive))));
  run.stats.bytes_in = info->size;
  // The final (total, total, "") report can still cancel the run.
  MORVEK_TRY(report_finished(progress, run.total));
  return std::move(run.stats);
}

Result<ArchiveListing> list_7z(const std::filesystem::path& archive, std::string_view password) {
  ArchiveListing listing;
  auto reader = SevenZipReader::open(archive, password);
  // Encrypted headers cannot be read without the right key. Both password kinds therefore give a
  // listing with hidden names instead of an error.
  if (!reader) {
    const auto kind = reader.error().kind;
    if (kind == SevenZipErrorKind::PasswordRequired || kind == SevenZipErrorKind::MaybeBadPassword) {
      listing.needs_password = true;
      listing.names_hidden = true;
      return listing;
    }
    return std::unexpected(from_7z_open_error(reader.error(), archive));
  }
  const auto& folders = reader->database().streams.folders;
  bool any_encrypted = false;
  for (size_t i = 0; i < reader->entries().size(); ++i) {
    const FileEntry& entry = reader->entries()[i];
    // Anti entries are left out of the listing.
    if (entry.is_anti) continue;
    const auto folder = reader->folder_of(i);
    // Directories are never marked encrypted. An entry with no folder (no data) is also
    // unencrypted, and folder_of gives no folder for it.
    const bool encrypted = !entry.is_dir && folder && folder_is_encrypted(folders[*folder]);
    any_encrypted = any_encrypted || encrypted;
    listing.entries.push_back({entry.name, entry.size, entry.is_dir, encrypted, entry.mtime});
  }
  // The password is not checked here, so any non-empty password clears needs_password.
  listing.needs_password = any_encrypted && password.empty();
  return listing;
}

}  // namespace morvek::sevenzip
