#include "core/write/inputs.h"

#include "platform/path_text.h"

namespace morvek {
namespace {

struct PendingFolder {
  std::filesystem::path path;
  std::string name;
  std::vector<platform::DirEntry> entries;
  size_t next = 0;
};

Result<std::vector<platform::DirEntry>> list_folder(const platform::FileSystem& fs,
                                                    const std::filesystem::path& path) {
  auto entries = fs.read_dir(path);
  if (!entries) return std::unexpected(ArchiveError(entries.error().at(platform::path_text(path))));
  return std::move(*entries);
}

// Adds `root` and, depth first, everything below it. An explicit stack keeps deep trees
// off the call stack.
Result<void> walk(const platform::FileSystem& fs, const std::filesystem::path& root,
                  const std::string& base_name, std::vector<InputEntry>& out) {
  out.push_back({root, base_name, true});
  std::vector<PendingFolder> stack;
  MORVEK_ASSIGN_OR_RETURN(auto root_entries, list_folder(fs, root));
  stack.push_back({root, base_name, std::move(root_entries)});
  while (!stack.empty()) {
    PendingFolder& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const platform::DirEntry& entry = top.entries[top.next++];
    std::filesystem::path path = top.path / entry.name;
    std::string name = top.name + "/" + platform::path_text(entry.name);
    const bool is_dir = entry.type == platform::FileType::Directory;
    out.push_back({path, name, is_dir});
    if (is_dir) {
      MORVEK_ASSIGN_OR_RETURN(auto entries, list_folder(fs, path));
      // `top` may dangle after this push; it is not used again in this round.
      stack.push_back({std::move(path), std::move(name), std::move(entries)});
    }
  }
  return {};
}

}  // namespace

Result<std::vector<InputEntry>> collect_inputs(const std::vector<std::filesystem::path>& selected,
                                               const platform::FileSystem& fs) {
  if (selected.empty()) return std::unexpected(ArchiveError::nothing_selected());

  std::vector<platform::FileInfo> infos;
  infos.reserve(selected.size());
  for (const auto& path : selected) {
    auto info = fs.metadata(path, platform::FollowLinks::Yes);
    if (!info) return std::unexpected(ArchiveError::path_not_found(path));
    infos.push_back(*info);
  }

  std::vector<InputEntry> entries;
  for (size_t i = 0; i < selected.size(); ++i) {
    const auto& path = selected[i];
    const auto name = platform::file_name(path);
    const std::string base = name ? platform::path_text(*name) : std::string("archivo");
    if (infos[i].type == platform::FileType::Directory) {
      MORVEK_TRY(walk(fs, path, base, entries));
    } else {
      // Regular files, and anything else that was selected (a FIFO, a device): the writer
      // refuses to open the latter and lists it as skipped.
      entries.push_back({path, base, false});
    }
  }
  return entries;
}

}  // namespace morvek
