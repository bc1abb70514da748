#include "core/rar/rar_extract.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <string>

#include "core/rar/rar_archive.h"
#include "core/rar/rar_listing.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace morvek {
namespace {

struct Run {
  const ExtractMode& mode;
  RarArchive& rar;
  // The entries that later hard links and file copies name, by their relative path.
  const std::set<std::string>& copy_sources;
  OperationStats stats;
  // Files this run wrote (or, testing, checked), by their relative path, for the copies
  // that refer to them; for a written file that a copy names, what it was, to be reopened
  // through the run's folders when the copy comes.
  std::map<std::string, std::optional<WrittenEntry>> handled;
};

// Finishes the entry's output (nothing without one) and records the entry as handled.
Result<void> settle_file(Run& run, EntryOutput& output, const std::filesystem::path& relative,
                         std::optional<platform::FileTime> modified) {
  const std::string key = relative.generic_string();
  std::optional<WrittenEntry> written;
  if (run.copy_sources.contains(key)) written = written_entry(run.mode, output, relative);
  MORVEK_TRY(finish_entry_output(output, modified));
  run.handled.insert_or_assign(key, std::move(written));
  return {};
}

Result<void> extract_file(Run& run, const RarHeader& header,
                          const std::filesystem::path& relative) {
  // Our own output checks the folders on the way and what stands at the entry's name; the
  // library only hands over the decoded bytes.
  MORVEK_ASSIGN_OR_RETURN(EntryOutput output, open_entry_output(run.mode, header.name, relative));
  std::optional<ArchiveError> write_failure;
  RarDataSink sink;
  if (output) {
    sink = [&](std::span<const uint8_t> bytes) {
      auto written = write_entry_output(output, bytes);
      if (!written) write_failure = written.error();
      return written.has_value();
    };
  }
  auto tested = run.rar.test(sink);
  if (!tested || write_failure) {
    abandon_entry_output(output);
    if (write_failure) return std::unexpected(*write_failure);
    return std::unexpected(rar_entry_error(tested.error(), header.encrypted));
  }
  return settle_file(run, output, relative, header.modified);
}

// A hard link or file copy: the data of an entry handled before in this run, written as a
// file of its own (testing: counted, as its data was checked with that entry). Returns
// whether the entry counts as a file; it does not when its source was not handled.
Result<bool> write_copy(Run& run, const RarHeader& header, const std::filesystem::path& relative) {
  const auto source_relative = safe_relative_path(header.link_target);
  if (!source_relative) return false;
  const auto source = run.handled.find(source_relative->generic_string());
  if (source == run.handled.end()) return false;
  if (run.mode.kind == ExtractMode::Kind::Test) {  // its data was checked with its source
    run.stats.bytes_out += header.size;
    run.handled.insert_or_assign(relative.generic_string(), std::nullopt);
    return true;
  }
  if (!source->second) return false;
  // Only the file this run wrote is read, never whatever took its place since.
  MORVEK_ASSIGN_OR_RETURN(platform::InputFile input, open_written_entry(run.mode, *source->second));
  struct stat st{};
  if (::fstat(input.fd(), &st) != 0) {
    return std::unexpected(ArchiveError(platform::IoError::from_errno(errno).at(header.link_target)));
  }
  MORVEK_ASSIGN_OR_RETURN(EntryOutput output, open_entry_output(run.mode, header.name, relative));
  if (!output) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  auto copied = copy_into_entry_output(output, input, 0, size);
  if (copied && *copied != size) {
    copied = std::unexpected(ArchiveError(platform::IoError::from_errno(EIO).at(header.link_target)));
  }
  if (!copied) {
    abandon_entry_output(output);
    return std::unexpected(copied.error());
  }
  MORVEK_TRY(settle_file(run, output, relative, header.modified));
  run.stats.bytes_out += size;
  return true;
}

Result<void> handle_entry(Run& run, const RarHeader& header, const std::filesystem::path& relative) {
  if (header.is_dir) {
    MORVEK_TRY(create_entry_folder(run.mode, header.name, relative));
    if (auto skipped = run.rar.skip(); !skipped) return std::unexpected(rar_error(skipped.error()));
    ++run.stats.dirs;
    return {};
  }
  if (header.link != RarLinkKind::None) {
    if (auto skipped = run.rar.skip(); !skipped) return std::unexpected(rar_error(skipped.error()));
    if (header.link == RarLinkKind::Copy) {
      MORVEK_ASSIGN_OR_RETURN(const bool wrote, write_copy(run, header, relative));
      if (wrote) ++run.stats.files;
    }
    return {};
  }
  MORVEK_TRY(extract_file(run, header, relative));
  ++run.stats.files;
  run.stats.bytes_out += header.size;
  return {};
}

}  // namespace

Result<OperationStats> extract_rar(const std::filesystem::path& archive, const ExtractMode& mode,
                                   std::string_view password, const ProgressFn& progress) {
  MORVEK_ASSIGN_OR_RETURN(const RarScan scan, scan_rar(archive, password));
  const uint64_t listed = std::accumulate(
      scan.listing.entries.begin(), scan.listing.entries.end(), uint64_t{0},
      [](uint64_t sum, const ArchiveEntryInfo& entry) { return sum + entry.size; });
  const uint64_t total = std::max<uint64_t>(listed, 1);

  auto opened = RarArchive::open(archive, RarArchive::Purpose::Extract, password);
  if (!opened) return std::unexpected(rar_error(opened.error()));
  Run run{mode, *opened, scan.copy_sources, {}, {}};
  switch (mode.kind) {
    case ExtractMode::Kind::Extract: run.stats.output = mode.destination; break;
    case ExtractMode::Kind::Test: run.stats.output = archive; break;
    case ExtractMode::Kind::OneEntry: run.stats.output = mode.target; break;
  }

  uint64_t done = 0;
  for (;;) {
    auto next = run.rar.next_header();
    if (!next) return std::unexpected(rar_error(next.error()));
    if (!*next) break;
    const RarHeader& header = **next;
    if (!entry_wanted(mode, header.name)) {
      if (auto skipped = run.rar.skip(); !skipped) return std::unexpected(rar_error(skipped.error()));
      continue;
    }
    if (!report(progress, std::min(done, total), total, header.name)) {
      return std::unexpected(ArchiveError::cancelled());
    }
    const auto relative = safe_relative_path(header.name);
    if (!relative) return std::unexpected(ArchiveError::unsafe_entry(header.name));
    if (header.encrypted && password.empty()) {
      return std::unexpected(ArchiveError::password_required());
    }
    MORVEK_TRY(handle_entry(run, header, *relative));
    done += header.size;
  }

  auto info = platform::metadata(archive);
  if (!info) return std::unexpected(ArchiveError(info.error().at(platform::path_text(archive))));
  run.stats.bytes_in = info->size;
  MORVEK_TRY(report_finished(progress, total));
  return std::move(run.stats);
}

}  // namespace morvek
