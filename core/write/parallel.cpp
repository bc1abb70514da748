#include "core/write/parallel.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/codec/deflate.h"
#include "platform/path_text.h"

namespace morvek {
namespace {

constexpr uint64_t kMinSampledSize = 4096;
constexpr size_t kSampleSize = 256 * 1024;
constexpr double kCompressibleRatio = 0.97;

constexpr std::array<std::string_view, 45> kCompressedExtensions = {
    "zip",  "7z",   "rar",  "gz",   "tgz",  "bz2",  "xz",   "zst",  "lz4",  "cab",  "jar",  "apk",
    "jpg",  "jpeg", "png",  "gif",  "webp", "heic", "avif", "jxl",  "mp3",  "aac",  "m4a",  "ogg",
    "opus", "flac", "wma",  "mp4",  "m4v",  "mkv",  "mov",  "avi",  "webm", "wmv",  "flv",  "docx",
    "xlsx", "pptx", "odt",  "ods",  "odp",  "epub", "woff", "woff2", "pdf",
};

// Whether the start of the file shrinks enough to be worth compressing. Any failure to
// open, read or compress counts as compressible: the writer will meet the real error.
bool sample_is_compressible(const platform::FileSystem& fs, const std::filesystem::path& path) {
  auto file = fs.open_input(path);
  if (!file) return true;
  std::vector<uint8_t> sample(kSampleSize, 0);
  size_t filled = 0;
  while (filled < sample.size()) {
    auto got = file->read(std::span(sample).subspan(filled));
    if (!got) return true;
    if (*got == 0) break;
    filled += *got;
  }
  auto compressed = codec::deflate_raw_compressed_size(std::span(sample).first(filled), 1);
  if (!compressed) return true;
  return static_cast<double>(*compressed) < kCompressibleRatio * static_cast<double>(filled);
}

std::string entry_file_name(const InputEntry& entry) {
  if (auto name = platform::file_name(entry.path)) return platform::path_text(*name);
  const size_t slash = entry.name.rfind('/');
  return slash == std::string::npos ? entry.name : entry.name.substr(slash + 1);
}

}  // namespace

bool has_compressed_extension(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string extension = platform::ascii_lower(file_name.substr(dot + 1));
  return std::find(kCompressedExtensions.begin(), kCompressedExtensions.end(), extension) !=
         kCompressedExtensions.end();
}

Result<JobPlan> plan_jobs(const std::vector<InputEntry>& entries, uint64_t batch_limit,
                          uint64_t large_threshold, bool auto_store,
                          const platform::FileSystem& fs) {
  JobPlan plan;
  plan.total = 0;
  std::vector<InputEntry> batch;
  uint64_t batch_bytes = 0;

  for (const InputEntry& entry : entries) {
    if (entry.is_dir) {
      plan.dirs.push_back(entry);
      continue;
    }
    auto info = fs.metadata(entry.path, platform::FollowLinks::Yes);
    if (!info) {
      MORVEK_TRY(skip_or_fail(plan.skipped, entry.name, info.error()));
      continue;
    }
    const uint64_t size = info->size;
    plan.total += size;

    if (auto_store && size >= kMinSampledSize) {
      const std::string name = platform::path_text(entry_file_name(entry));
      if (has_compressed_extension(name) || !sample_is_compressible(fs, entry.path)) {
        plan.stored.push_back(entry);
        continue;
      }
    }

    if (size >= large_threshold) {
      plan.large.push_back(entry);
      continue;
    }
    if (!batch.empty() && batch_bytes + size > batch_limit) {
      plan.batches.push_back(std::move(batch));
      batch.clear();
      batch_bytes = 0;
    }
    batch.push_back(entry);
    batch_bytes += size;
  }
  if (!batch.empty()) plan.batches.push_back(std::move(batch));
  if (plan.total == 0) plan.total = 1;
  return plan;
}

}  // namespace morvek
