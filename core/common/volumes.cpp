/*
 * Finds, names and joins the numbered volumes of a split archive. volume_path builds
 * "<name>.<zero-padded number>", and existing_volumes lists the volumes of one digit width present
 * in the folder. join_volumes walks volumes 1, 2, ... until one is missing and refuses the set if
 * a later volume lies past that gap. It then concatenates the volumes into a file in a private
 * temporary cache. The cache folder is named after an FNV-1a hash of the given path and each
 * volume's size and time, so an unchanged set is served from an earlier join without being read.
 */
#include "core/common/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/common/format.h"
#include "platform/beneath.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/path_text.h"
#include "platform/staged_output.h"
#include "platform/temp_dir.h"

namespace morvek {
namespace {

// The copy buffer size; progress is reported after each read of up to this many bytes.
constexpr size_t kBlock = 1024 * 1024;
// The width used when a name gives none, and the only width existing_volume_set searches for any
// volume number.
constexpr size_t kMinWidth = 3;
// The most digits a volume number is read with (any 19-digit number fits 64 bits).
constexpr size_t kMaxWidth = 19;

// A volume found by join_volumes, with the size and modification time that go into the cache key.
struct Volume {
  std::filesystem::path path;
  uint64_t size;
  platform::FileTime modified;
};

// The file name of the base, or "archivo" for a path that has none, such as a root.
std::string set_name(const std::filesystem::path& base) {
  const auto name = platform::file_name(base);
  return name ? platform::path_text(*name) : std::string("archivo");
}

// Digits after the last '.' of the given volume's name; 3 when that cannot be told.
size_t width_of(const std::filesystem::path& path) {
  const auto name = platform::file_name(path);
  if (!name || !platform::is_valid_utf8(name->native())) return kMinWidth;
  const std::string& text = name->native();
  const size_t dot = text.rfind('.');
  // No dot, or only a leading one, gives 3, and "copia.zip.0002" gives 4. A name ending in "."
  // gives 0, for which existing_volumes lists nothing.
  if (dot == std::string::npos || dot == 0) return kMinWidth;
  return text.size() - dot - 1;
}

void append_le64(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// 16 zero-padded lowercase hex digits, so every key gives a folder name of the same length.
std::string hex16(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Copies every volume into `out`, reporting after each block.
Result<void> copy_volumes(const std::vector<Volume>& volumes, platform::OutputFile& out,
                          uint64_t total, const ProgressFn& progress) {
  // A set of empty volumes has total 0; the shown total is then 1, so a zero total is never passed
  // to progress.
  const uint64_t shown_total = total == 0 ? 1 : total;
  std::vector<uint8_t> block(kBlock, 0);
  uint64_t copied = 0;
  for (const Volume& volume : volumes) {
    MORVEK_ASSIGN_OR_RETURN(auto in, platform::real_file_system().open_input(volume.path));
    const std::string name = platform::path_text(platform::file_name(volume.path).value_or(""));
    for (;;) {
      MORVEK_ASSIGN_OR_RETURN(const size_t n, in.read(block));
      if (n == 0) break;
      MORVEK_TRY(out.write(std::span(block).first(n)));
      copied += n;
      // Volumes are measured before they are read, so a volume that grew in between could push
      // copied past the total; the cap keeps done at or below it.
      if (progress && !progress(std::min(copied, shown_total), shown_total, name)) {
        return std::unexpected(ArchiveError::cancelled());
      }
    }
  }
  return {};
}

}  // namespace

uint64_t fnv1a64(std::span<const uint8_t> bytes, uint64_t hash) {
  for (uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::filesystem::path volume_path(const std::filesystem::path& path, uint64_t k, size_t width) {
  std::string number = std::to_string(k);
  // Padding only lengthens: 12 at width 3 becomes "012", while 1234 at width 3 stays "1234".
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  const std::string name = set_name(path) + "." + number;
  // A path without a file name (a root) holds the volume itself.
  const std::filesystem::path folder = platform::parent_folder(path).value_or(path);
  // A bare name such as "copia.zip" has an empty folder, which gives a relative volume name with
  // no leading separator.
  return folder.empty() ? std::filesystem::path(name) : folder / name;
}

std::vector<ExistingVolume> existing_volumes(const std::filesystem::path& base, size_t width) {
  std::vector<ExistingVolume> found;
  const auto folder = platform::parent_folder(base);
  const auto name = platform::file_name(base);
  // Width 0 or anything above kMaxWidth lists nothing, so std::stoull never sees an empty or too
  // long digit string.
  if (!name || width == 0 || width > kMaxWidth) return found;
  // A base with no folder part is looked up in the current folder.
  const std::filesystem::path where = folder && !folder->empty() ? *folder : ".";
  auto entries = platform::real_file_system().read_dir(where);
  if (!entries) return found;
  const std::string prefix = name->native() + ".";
  for (const auto& entry : *entries) {
    const std::string& text = entry.name.native();
    // Matching uses the raw name bytes. "copia.zip.001" has the prefix "copia.zip." followed by
    // "001", while "copia.zip.20240101" is skipped at width 3 because of its length.
    if (!text.starts_with(prefix)) continue;
    const std::string digits = text.substr(prefix.size());
    if (digits.size() != width ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    found.push_back({std::stoull(digits), where / entry.name});
  }
  // Sorted by number, so front() is the lowest present volume and back() the highest.
  std::sort(found.begin(), found.end(),
            [](const ExistingVolume& a, const ExistingVolume& b) { return a.number < b.number; });
  return found;
}

std::optional<std::filesystem::path> existing_volume_set(const std::filesystem::path& base) {
  // Any three-digit volume counts, not only .001, so a set that lacks its first volume still takes
  // the name. Wider sets are tested only at their volume 1.
  if (const auto present = existing_volumes(base, kMinWidth); !present.empty()) {
    return present.front().path;
  }
  for (size_t width = kMinWidth + 1; width <= kMaxWidth; ++width) {
    const auto first = volume_path(base, 1, width);
    // Links are not followed, so a link with the name of volume 1 counts whatever it points to.
    if (platform::metadata(first, platform::FollowLinks::No)) return first;
  }
  return std::nullopt;
}

std::vector<ExistingVolume> volumes_of_set(const std::filesystem::path& path) {
  const auto base = volume_set_base(path);
  if (!base) return {};
  return existing_volumes(*base, width_of(path));
}

Result<std::filesystem::path> join_volumes(const std::filesystem::path& path,
                                           const ProgressFn& progress) {
  const auto base = volume_set_base(path);
  // volume_set_base gives none for a name that is no volume, such as "copia.zip", and that is
  // reported as unsupported.
  if (!base) return std::unexpected(ArchiveError::unsupported(platform::path_text(path)));
  const size_t width = width_of(path);

  std::vector<Volume> volumes;
  // Collection stops at the first number that is missing or not a regular file. Links are followed
  // here, so a link to a regular file counts as a volume.
  for (uint64_t k = 1;; ++k) {
    const auto candidate = volume_path(*base, k, width);
    const auto info = platform::metadata(candidate, platform::FollowLinks::Yes);
    if (!info || info->type != platform::FileType::Regular) break;
    volumes.push_back({candidate, info->size, info->modified});
  }
  if (volumes.empty()) return std::unexpected(ArchiveError::path_not_found(path));
  // A later volume past a gap means the set is incomplete: joining what comes before the
  // gap would give a damaged archive.
  const auto present = existing_volumes(*base, width);
  // Example: 001 and 002 were found and 004 exists, so back() is 4 > 2 and the error names 003,
  // the first missing volume.
  if (!present.empty() && present.back().number > volumes.size()) {
    return std::unexpected(
        ArchiveError::path_not_found(volume_path(*base, volumes.size() + 1, width)));
  }

  uint64_t total = 0;
  std::vector<uint8_t> key_bytes;
  // The key covers the given path's text, the total and each volume's size and time. Naming
  // another volume of the same set, or changing a volume's size or time, therefore gives another
  // cache folder.
  const std::string given = platform::path_text(path);
  key_bytes.assign(given.begin(), given.end());
  for (const Volume& v : volumes) total += v.size;
  append_le64(key_bytes, total);
  for (const Volume& v : volumes) {
    append_le64(key_bytes, v.size);
    append_le64(key_bytes, v.modified);
  }
  const uint64_t key = fnv1a64(key_bytes);

  // The cache is reached only through its folders, held open from here on.
  MORVEK_ASSIGN_OR_RETURN(const auto cache, platform::open_private_temp_subdir("volumenes"));
  platform::FolderCache folders;
  folders.adopt_root(cache.path, cache.folder);
  const std::string key_name = hex16(key);
  // The key names a subfolder of the cache; the joined file inside it keeps the set's name, as in
  // "<key>/copia.zip".
  MORVEK_ASSIGN_OR_RETURN(const platform::SharedFolder folder, folders.open(cache.path, key_name));
  const std::filesystem::path folder_path = cache.path / key_name;
  const std::string name = set_name(*base);
  const std::filesystem::path final_path = folder_path / name;
  struct stat cached{};
  // Only type and size are checked; the content is not compared, because the key already covers
  // every volume's size and modification time.
  if (::fstatat(folder->fd(), name.c_str(), &cached, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(cached.st_mode) && static_cast<uint64_t>(cached.st_size) == total) {
    return final_path;
  }

  // Joined under a name of its own, put in place only when complete; on any failure
  // dropping `joining` removes it.
  auto joining = platform::TemporaryFile::create(folder, final_path, "uniendo", 0600);
  if (!joining) return std::unexpected(ArchiveError(joining.error()));
  auto copied = copy_volumes(volumes, joining->file(), total, progress);
  // Close and rename run only while every earlier step has succeeded. The first failure stays in
  // copied and is returned, and dropping joining then removes the temporary file.
  if (copied) {
    if (auto closed = joining->file().close(); !closed) copied = std::unexpected(ArchiveError(closed.error()));
  }
  if (copied) {
    if (auto renamed = joining->rename_to(name, true, final_path); !renamed) {
      copied = std::unexpected(ArchiveError(renamed.error()));
    }
  }
  if (!copied) return std::unexpected(copied.error());
  return final_path;
}

}  // namespace morvek
