/*
 * Sorts input entries into a job plan for the parallel writers in three steps. First, one pass in
 * input order reads each file's metadata and gives it a kind. Second, the files that need it are
 * sampled on a small thread pool. Third, a last pass puts each entry into dirs, stored, large or a
 * batch. `kinds` and `sizes` are indexed by entry position, while the sample results follow the
 * order of `to_sample`, so the last pass keeps its own counter to pair them.
 */
#include "core/write/parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
#include <thread>

#include "core/codec/deflate.h"
#include "platform/path_text.h"
#include "platform/system_info.h"

namespace morvek {
namespace {

// Files smaller than this are neither stored by extension nor sampled; they keep the normal
// compression path.
constexpr uint64_t kMinSampledSize = 4096;
constexpr size_t kSampleSize = 256 * 1024;
constexpr double kCompressibleRatio = 0.97;

// The lookup compares against the lowercased extension, so every entry must be written in lower
// case.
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
  // A read may return fewer bytes than asked, so it loops; a zero read is end of file, and a
  // 5000-byte file leaves `filled` at 5000.
  while (filled < sample.size()) {
    auto got = file->read(std::span(sample).subspan(filled));
    if (!got) return true;
    if (*got == 0) break;
    filled += *got;
  }
  auto compressed = codec::deflate_raw_compressed_size(std::span(sample).first(filled), 1);
  if (!compressed) return true;
  // Strictly below: with a full 262144-byte sample the compressed size must be under 254279.68
  // bytes, so 254280 or more means store.
  return static_cast<double>(*compressed) < kCompressibleRatio * static_cast<double>(filled);
}

// The samples of `paths`, taken on up to 8 threads at once (each is an independent read
// and compression; a tree of many small files spends most of its planning here).
std::vector<char> sample_all(const platform::FileSystem& fs,
                             const std::vector<const std::filesystem::path*>& paths) {
  // Uses char rather than vector<bool>, which packs bits, so that threads writing neighbouring
  // results touch separate bytes.
  std::vector<char> compressible(paths.size(), 1);
  // Clamped to 1..8 and to the number of paths: 0 processors gives 1 thread, 16 gives 8, and no
  // paths gives 0, so no helper starts and `work` returns at once.
  const size_t threads =
      std::min<size_t>(std::clamp(platform::processor_count(), 1u, 8u), paths.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one thread.
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
      compressible[i] = sample_is_compressible(fs, *paths[i]) ? 1 : 0;
    }
  };
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  // The calling thread also takes indices, which is why helpers start at t = 1; the jthreads join
  // on destruction before the caller gets the vector.
  work();
  return compressible;
}

// Prefers the path's file name and otherwise falls back to the text after the last '/' of the
// entry name, so "a/b/c.jpg" gives "c.jpg".
std::string entry_file_name(const InputEntry& entry) {
  if (auto name = platform::file_name(entry.path)) return platform::path_text(*name);
  const size_t slash = entry.name.rfind('/');
  return slash == std::string::npos ? entry.name : entry.name.substr(slash + 1);
}

}  // namespace

bool has_compressed_extension(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  // "x." yields an empty extension, which matches no listed one.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string extension = platform::ascii_lower(file_name.substr(dot + 1));
  return std::find(kCompressedExtensions.begin(), kCompressedExtensions.end(), extension) !=
         kCompressedExtensions.end();
}

Result<JobPlan> plan_jobs(const std::vector<InputEntry>& entries, uint64_t batch_limit,
                          uint64_t large_threshold, bool auto_store,
                          const platform::FileSystem& fs) {
  JobPlan plan;
  // Reset from the struct's default of 1 so that the sum starts at zero.
  plan.total = 0;

  // First the metadata of every file (in order, so skips and errors come as they did),
  // then the samples, all at once, then the plan.
  enum class Kind { Dir, Skipped, Stored, Sampled, Compressible };
  // Files that are too small, or any file when auto_store is off, keep this kind and are never
  // sampled.
  std::vector<Kind> kinds(entries.size(), Kind::Compressible);
  std::vector<uint64_t> sizes(entries.size(), 0);
  std::vector<const std::filesystem::path*> to_sample;
  for (size_t i = 0; i < entries.size(); ++i) {
    const InputEntry& entry = entries[i];
    if (entry.is_dir) {
      kinds[i] = Kind::Dir;
      continue;
    }
    auto info = fs.metadata(entry.path, platform::FollowLinks::Yes);
    if (!info) {
      // skip_or_fail either records the entry in plan.skipped, after which planning goes on, or
      // returns an error that ends the whole plan.
      MORVEK_TRY(skip_or_fail(plan.skipped, entry.name, info.error()));
      kinds[i] = Kind::Skipped;
      continue;
    }
    sizes[i] = info->size;
    if (auto_store && info->size >= kMinSampledSize) {
      if (has_compressed_extension(platform::path_text(entry_file_name(entry)))) {
        kinds[i] = Kind::Stored;
      } else {
        kinds[i] = Kind::Sampled;
        // Points into `entries`, which outlives the sampling.
        to_sample.push_back(&entry.path);
      }
    }
  }
  const std::vector<char> compressible = sample_all(fs, to_sample);

  std::vector<InputEntry> batch;
  uint64_t batch_bytes = 0;
  size_t sampled = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const InputEntry& entry = entries[i];
    if (kinds[i] == Kind::Dir) {
      plan.dirs.push_back(entry);
      continue;
    }
    if (kinds[i] == Kind::Skipped) continue;
    const uint64_t size = sizes[i];
    // The total counts stored and large files as well as batched ones.
    plan.total += size;
    const bool store = kinds[i] == Kind::Stored ||
                       (kinds[i] == Kind::Sampled && compressible[sampled] == 0);
    if (kinds[i] == Kind::Sampled) ++sampled;
    if (store) {
      plan.stored.push_back(entry);
      continue;
    }
    if (size >= large_threshold) {
      plan.large.push_back(entry);
      continue;
    }
    // The `!batch.empty()` test lets a file bigger than the limit form a batch of its own. With a
    // 32 MiB limit and four 10 MiB files, the fourth would make 40 MiB, so the result is
    // {f0,f1,f2},{f3}.
    if (!batch.empty() && batch_bytes + size > batch_limit) {
      plan.batches.push_back(std::move(batch));
      batch.clear();
      batch_bytes = 0;
    }
    batch.push_back(entry);
    batch_bytes += size;
  }
  if (!batch.empty()) plan.batches.push_back(std::move(batch));
  // A plan of only folders or empty files gets a total of 1, as the header promises.
  if (plan.total == 0) plan.total = 1;
  return plan;
}

}  // namespace morvek
