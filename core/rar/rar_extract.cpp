#include "core/rar/rar_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <vector>

#include "core/rar/rar_archive.h"
#include "core/rar/rar_listing.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace morvek {
namespace {


struct Run {
  const ExtractMode& mode;
  RarArchive& rar;
  OperationStats stats;
  // Files this run wrote (or, testing, checked), by their relative path, for the copies
  // that refer to them; testing keeps no path.
  std::map<std::string, std::optional<std::filesystem::path>> handled;
};

// The folder the library is told that extraction goes to: its link checks stay inside it.
std::filesystem::path library_folder(const ExtractMode& mode) {
  if (mode.kind == ExtractMode::Kind::Extract) return mode.destination;
  const auto parent = platform::parent_folder(mode.target);
  return parent && !parent->empty() ? *parent : std::filesystem::path(".");
}

// The library applies the archive's permission bits as they are (world-writable, set-uid
// ...); give the file the mode Morvek creates files with, and the entry's time. Failures
// are ignored: the data is in place.
void settle_written_file(const std::filesystem::path& path, mode_t permissions,
                         std::optional<platform::FileTime> modified) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ::fchmod(fd, permissions);
    if (modified) {
      const timespec times[2] = {{0, UTIME_OMIT}, platform::unix_from_file_time(*modified)};
      ::futimens(fd, times);
    }
  }
  ::close(fd);
}

Result<void> extract_file(Run& run, const RarHeader& header,
                          const std::filesystem::path& relative) {
  // Our own output checks the folders on the way and what stands at the entry's name; the
  // file it creates (beside an existing one, which it replaces only at the end) is then the
  // library's to fill.
  MORVEK_ASSIGN_OR_RETURN(EntryOutput output, open_entry_output(run.mode, header.name, relative));
  if (!output) {
    if (auto tested = run.rar.test(); !tested) {
      return std::unexpected(rar_entry_error(tested.error(), header.encrypted));
    }
    run.handled.insert_or_assign(relative.generic_string(), std::nullopt);
    return {};
  }
  const std::filesystem::path writing = output->writing_path();
  struct stat created{};
  const mode_t permissions =
      ::fstat(output->file().fd(), &created) == 0 ? (created.st_mode & 07777) : mode_t{0644};
  output->file().discard();

  if (auto extracted = run.rar.extract(library_folder(run.mode), writing); !extracted) {
    abandon_entry_output(output);
    return std::unexpected(rar_entry_error(extracted.error(), header.encrypted));
  }
  settle_written_file(writing, permissions, header.modified);
  const std::filesystem::path target = output->path();
  MORVEK_TRY(finish_entry_output(output, std::nullopt));
  run.handled.insert_or_assign(relative.generic_string(), target);
  return {};
}

// Copies `source` into `output`; returns the bytes copied.
Result<uint64_t> copy_into(const std::filesystem::path& source, EntryOutput& output) {
  MORVEK_ASSIGN_OR_RETURN(platform::InputFile input,
                          platform::real_file_system().open_input(source));
  std::vector<uint8_t> buffer(kExtractReadSize);
  uint64_t copied = 0;
  for (;;) {
    auto got = input.read(buffer);
    if (!got) return std::unexpected(ArchiveError(got.error().at(platform::path_text(source))));
    if (*got == 0) return copied;
    MORVEK_TRY(write_entry_output(output, std::span<const uint8_t>(buffer).first(*got)));
    copied += *got;
  }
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
  MORVEK_ASSIGN_OR_RETURN(EntryOutput output, open_entry_output(run.mode, header.name, relative));
  if (!output) return false;
  const std::filesystem::path target = output->path();
  auto copied = copy_into(*source->second, output);
  if (!copied) {
    abandon_entry_output(output);
    return std::unexpected(copied.error());
  }
  if (auto finished = finish_entry_output(output, header.modified); !finished) {
    abandon_entry_output(output);
    return std::unexpected(finished.error());
  }
  run.stats.bytes_out += *copied;
  run.handled.insert_or_assign(relative.generic_string(), target);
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
  MORVEK_ASSIGN_OR_RETURN(const ArchiveListing listing, list_rar(archive, password));
  const uint64_t listed = std::accumulate(
      listing.entries.begin(), listing.entries.end(), uint64_t{0},
      [](uint64_t sum, const ArchiveEntryInfo& entry) { return sum + entry.size; });
  const uint64_t total = std::max<uint64_t>(listed, 1);

  auto opened = RarArchive::open(archive, RarArchive::Purpose::Extract, password);
  if (!opened) return std::unexpected(rar_error(opened.error()));
  Run run{mode, *opened, {}, {}};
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
