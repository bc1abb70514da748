#include "core/tar/tar_extract.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <vector>

#include "platform/path_text.h"

namespace morvek {
namespace {


// Anything with a read(span) of the same contract (the tar reader's current entry, an
// input file) as a ByteReader.
template <typename Source>
class ReaderOf final : public codec::ByteReader {
 public:
  explicit ReaderOf(Source& source) : source_(source) {}
  std::expected<size_t, platform::IoError> read(std::span<uint8_t> out) override {
    return source_.read(out);
  }

 private:
  Source& source_;
};

uint64_t progress_done(const ByteCounter& counter, uint64_t total) {
  return std::min(counter->load(std::memory_order_relaxed), total);
}

// The size of the archive; Io naming it on failure.
Result<uint64_t> size_of_file(const std::filesystem::path& path) {
  auto info = platform::metadata(path);
  if (!info) return std::unexpected(ArchiveError(info.error().at(platform::path_text(path))));
  return info->size;
}

// Runs `copy` into `output` and finishes it; on any failure the file is abandoned
// (deleted). Answers the bytes `copy` gave.
template <typename Copy>
Result<uint64_t> write_entry(EntryOutput& output, std::optional<platform::FileTime> modified,
                             Copy&& copy) {
  Result<uint64_t> copied = copy();
  if (!copied) {
    abandon_entry_output(output);
    return copied;
  }
  if (auto finished = finish_entry_output(output, modified); !finished) {
    abandon_entry_output(output);
    return std::unexpected(finished.error());
  }
  return copied;
}

// Copies the file this run wrote for a hard link's target into `output`, keeping its
// holes: the length is set once, the data ranges the file system reports are copied in
// pieces of at most kExtractReadSize bytes (each counts as a read for progress) and the
// holes are skipped. The file is reopened through the run's folders and only while it is
// still the one written: a link or another file put in its place is never read. Answers
// the file's size.
Result<uint64_t> copy_written_file(const ExtractMode& mode, const WrittenEntry& source,
                                   EntryOutput& output, const ByteCounter& counter,
                                   uint64_t total, std::string_view name,
                                   const ProgressFn& progress) {
  const auto source_failure = [&](const platform::IoError& error) {
    return std::unexpected(ArchiveError(error.at(platform::path_text(source.path))));
  };
  MORVEK_ASSIGN_OR_RETURN(platform::InputFile file, open_written_entry(mode, source));
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return source_failure(platform::IoError::from_errno(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  MORVEK_TRY(size_entry_output(output, size));
  uint64_t at = 0;
  uint64_t reads = 0;
  while (at < size) {
    auto range = platform::next_data_range(file, at, size);
    if (!range) return source_failure(range.error());
    if (!*range) break;
    MORVEK_TRY(skip_entry_output(output, (*range)->offset - at));
    at = (*range)->offset;
    const uint64_t end = at + (*range)->size;
    while (at < end) {
      MORVEK_ASSIGN_OR_RETURN(const uint64_t copied,
                              copy_into_entry_output(output, file, at, std::min<uint64_t>(end - at, kExtractReadSize)));
      if (copied == 0) return size;  // the file was cut meanwhile: the rest reads as zeros
      at += copied;
      if (++reads % kExtractReadsPerReport == 0 &&
          !report(progress, progress_done(counter, total), total, name)) {
        return std::unexpected(ArchiveError::cancelled());
      }
    }
  }
  MORVEK_TRY(skip_entry_output(output, size - at));
  return size;
}

std::optional<platform::FileTime> entry_time(const tar::TarEntry& entry) {
  return entry.mtime ? unix_seconds_to_file_time(*entry.mtime) : std::nullopt;
}

bool is_regular_file(char type) {
  return type == tar::kTypeFile || type == tar::kTypeOldFile || type == tar::kTypeContiguous;
}

// "." and "./" (any mix of "." and separators): the folder the archive extracts into.
bool names_current_folder(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c == '.' || c == '/' || c == '\\'; }) &&
         name.find("..") == std::string_view::npos;
}

// What this run made of an entry that a later hard link may name.
struct Earlier {
  // For a regular file: the file written (none in a test) and its size. For an entry that
  // is never created (a symbolic link, a device, a FIFO): none and 0, and `created` false.
  std::optional<WrittenEntry> written;
  uint64_t size = 0;
  bool created = true;
};
using EarlierEntries = std::map<std::string, Earlier>;

// The earlier entry that a hard link names, if this run met it.
const Earlier* link_source(const tar::TarEntry& entry, const EarlierEntries& earlier) {
  tar::TarEntry target_entry;
  target_entry.name = entry.link_name;
  auto target_name = tar_entry_name(target_entry);
  if (!target_name) return nullptr;
  const auto relative = safe_relative_path(*target_name);
  if (!relative) return nullptr;
  const auto found = earlier.find(relative->generic_string());
  return found == earlier.end() ? nullptr : &found->second;
}

// A hard link whose target this run did not extract before it (absent from the archive,
// later in it, unsafe, a folder, or not wanted): GNU tar and bsdtar fail it the same way.
ArchiveError missing_link_target(std::string_view name, const tar::TarEntry& entry) {
  return ArchiveError(platform::IoError::custom(
      platform::IoErrorKind::Other, "no se encontró el destino del enlace duro " + std::string(name) +
                                        ": " + platform::to_valid_utf8(entry.link_name)));
}

}  // namespace

Result<uint64_t> copy_stream_with_progress(codec::ByteReader& reader, EntryOutput& output,
                                           const ByteCounter& counter, uint64_t total,
                                           std::string_view name, const ProgressFn& progress,
                                           std::span<uint8_t> buffer, tar::TarReader* holes) {
  uint64_t copied = 0;
  uint64_t reads = 0;
  for (;;) {
    if (const uint64_t hole = holes ? holes->skip_hole() : 0; hole != 0) {
      MORVEK_TRY(skip_entry_output(output, hole));
      copied += hole;
      continue;
    }
    auto got = reader.read(buffer);
    if (!got) return std::unexpected(ArchiveError(got.error()));
    if (*got == 0) return copied;
    MORVEK_TRY(write_entry_output(output, buffer.first(*got)));
    copied += *got;
    if (++reads % kExtractReadsPerReport == 0 &&
        !report(progress, progress_done(counter, total), total, name)) {
      return std::unexpected(ArchiveError::cancelled());
    }
  }
}

Result<void> read_to_stream_end(TarInput& input, const ByteCounter& counter, uint64_t total,
                                const ProgressFn& progress, std::span<uint8_t> buffer) {
  if (!input.compressed) return {};
  EntryOutput dropped;
  MORVEK_TRY(copy_stream_with_progress(input.input->reader(), dropped, counter, total, "", progress, buffer));
  return {};
}

Result<OperationStats> extract_tar(const std::filesystem::path& archive, const ExtractMode& mode,
                                   std::string_view, const ProgressFn& progress) {
  MORVEK_ASSIGN_OR_RETURN(const uint64_t total, size_of_file(archive));
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  MORVEK_ASSIGN_OR_RETURN(auto input, open_tar_input(archive, counter));
  std::vector<uint8_t> buffer(kExtractReadSize, 0);
  OperationStats stats;
  // Files this run extracted or tested, by their relative path, for hard links that follow.
  EarlierEntries earlier;

  for (;;) {
    auto next = input->reader.next();
    if (!next) return std::unexpected(ArchiveError(next.error()));
    if (!*next) break;
    const tar::TarEntry& entry = **next;
    MORVEK_ASSIGN_OR_RETURN(const std::string name, tar_entry_name(entry));
    if (!report(progress, progress_done(counter, total), total, name)) {
      return std::unexpected(ArchiveError::cancelled());
    }
    if (!entry_wanted(mode, name)) continue;

    const auto relative = safe_relative_path(name);
    if (!relative) {
      if (entry.type == tar::kTypeDirectory && names_current_folder(name)) {
        ++stats.dirs;
        continue;
      }
      return std::unexpected(ArchiveError::unsafe_entry(name));
    }

    if (entry.type == tar::kTypeDirectory) {
      MORVEK_TRY(create_entry_folder(mode, name, *relative));
      ++stats.dirs;
      continue;
    }
    std::optional<WrittenEntry> link_target;
    if (entry.type == tar::kTypeHardLink) {
      const Earlier* source = link_source(entry, earlier);
      if (!source) return std::unexpected(missing_link_target(name, entry));
      if (!source->created) {
        // A second name for an entry never created (a symbolic link, a FIFO): not created
        // either.
        earlier.insert_or_assign(relative->generic_string(), *source);
        continue;
      }
      if (!source->written || !entry_target(mode, name, *relative)) {
        // A test: the link reads as its target did.
        earlier.insert_or_assign(relative->generic_string(), *source);
        stats.bytes_out += source->size;
        ++stats.files;
        continue;
      }
      link_target = source->written;
    } else if (!is_regular_file(entry.type)) {
      // Symbolic links, devices, FIFOs, unknown types: never written.
      earlier.insert_or_assign(relative->generic_string(),
                               Earlier{.written = std::nullopt, .size = 0, .created = false});
      continue;
    }

    MORVEK_ASSIGN_OR_RETURN(EntryOutput output, open_entry_output(mode, name, *relative));
    const std::optional<WrittenEntry> written = written_entry(mode, output, *relative);
    uint64_t bytes = 0;
    if (link_target) {
      MORVEK_ASSIGN_OR_RETURN(bytes, write_entry(output, entry_time(entry), [&] {
        return copy_written_file(mode, *link_target, output, counter, total, name, progress);
      }));
    } else {
      ReaderOf<tar::TarReader> data(input->reader);
      MORVEK_ASSIGN_OR_RETURN(bytes, write_entry(output, entry_time(entry), [&]() -> Result<uint64_t> {
        // The length first: a size the file system refuses fails before any data.
        if (entry.sparse) MORVEK_TRY(size_entry_output(output, entry.size));
        return copy_stream_with_progress(data, output, counter, total, name, progress, buffer,
                                         entry.sparse ? &input->reader : nullptr);
      }));
    }
    earlier.insert_or_assign(relative->generic_string(), Earlier{.written = written, .size = bytes});
    stats.bytes_out += bytes;
    ++stats.files;
  }
  MORVEK_TRY(read_to_stream_end(*input, counter, total, progress, buffer));
  stats.bytes_in = total;
  MORVEK_TRY(report_finished(progress, total));
  return stats;
}

Result<OperationStats> extract_single_stream(const std::filesystem::path& archive,
                                             const ExtractMode& mode, std::string_view,
                                             const ProgressFn& progress) {
  const std::string name = stream_entry_name(archive);
  if (!entry_wanted(mode, name)) return std::unexpected(ArchiveError::entry_not_found(mode.entry_name));
  MORVEK_ASSIGN_OR_RETURN(const StreamCodec codec, stream_codec_of(archive));
  MORVEK_ASSIGN_OR_RETURN(const uint64_t total, size_of_file(archive));
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  if (!report(progress, 0, total, name)) return std::unexpected(ArchiveError::cancelled());
  MORVEK_ASSIGN_OR_RETURN(auto input, open_decoded_input(archive, codec, counter));
  MORVEK_ASSIGN_OR_RETURN(EntryOutput output,
                          open_entry_output(mode, name, std::filesystem::path(name)));

  OperationStats stats;
  stats.output = output ? output->path() : archive;
  std::vector<uint8_t> buffer(kExtractReadSize, 0);
  auto copied = copy_stream_with_progress(input->reader(), output, counter, total, name, progress, buffer);
  if (!copied) {
    abandon_entry_output(output);
    return std::unexpected(copied.error());
  }
  // The gzip header has been decoded by now: its time is known.
  std::optional<platform::FileTime> modified;
  if (codec == StreamCodec::Gzip && input->gzip_mtime() != 0) {
    modified = unix_seconds_to_file_time(input->gzip_mtime());
  }
  if (auto finished = finish_entry_output(output, modified); !finished) {
    abandon_entry_output(output);
    return std::unexpected(finished.error());
  }
  stats.files = 1;
  stats.bytes_in = total;
  stats.bytes_out = *copied;
  MORVEK_TRY(report_finished(progress, total));
  return stats;
}

}  // namespace morvek
