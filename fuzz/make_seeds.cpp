// Writes the seed archives Morvek's own writers make from the files given, into a folder:
//   fuzz_make_seeds <output folder> <input path>...
// make_seeds.sh runs it together with the peer tools.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/single_instance.h"
#include "core/common/sfx_trailer.h"
#include "core/write/inputs.h"
#include "core/write/sevenzip_writer.h"
#include "core/write/stream_writer.h"
#include "core/write/tar_writer.h"
#include "core/write/zip_writer.h"

namespace {

using morvek::CompressionLevel;
using morvek::StreamCodec;

// Prints a failed result's error under the label and returns whether the result holds a value.
bool report(const char* name, const auto& result) {
  if (!result) std::fprintf(stderr, "%s: %s\n", name, morvek::error_message(result.error()).c_str());
  return result.has_value();
}

// A small stand-in for a self-extractor: a few bytes of "program", the archive at `archive`
// (none: an empty one) and the trailer that announces it as `format`.
bool write_sfx_seed(const std::filesystem::path& path, const std::filesystem::path& archive,
                    morvek::Format format) {
  std::string bytes = "MZ\x90kordel";
  // The archive starts right after the program bytes, so their length is the offset the trailer
  // records.
  const uint64_t offset = bytes.size();
  if (!archive.empty()) {
    std::ifstream in(archive, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The length counts only what was appended: for example, 1,000 archive bytes give length 1,000
  // at an offset equal to the program's length.
  const auto trailer = morvek::encode_sfx_trailer(offset, bytes.size() - offset, format);
  bytes.append(trailer.begin(), trailer.end());
  std::ofstream file(path, std::ios::binary);
  file << bytes;
  // A failed flush is reported here, and the stream's state also becomes the return value.
  if (!file.flush()) std::fprintf(stderr, "%s: not written\n", path.c_str());
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  // Needs the output folder and at least one input; a usage error returns 2 and a failed seed
  // returns 1.
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <output folder> <input path>...\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  // Every argument after the folder is an input, and the first one is also the source of the
  // single-file stream seeds below.
  std::vector<std::filesystem::path> selected(argv + 2, argv + argc);
  const auto entries = morvek::collect_inputs(selected);
  if (!report("inputs", entries)) return 1;
  const std::filesystem::path first_file = selected.front();
  const morvek::ProgressFn go = [](uint64_t, uint64_t, std::string_view) { return true; };

  // ok is folded with &=, so every seed is still attempted after one fails, while a single failure
  // makes the exit status 1.
  bool ok = true;
  ok &= report("zip store", morvek::compress_zip(*entries, out / "ours-store.zip",
                                                 CompressionLevel::Store, std::nullopt, go));
  ok &= report("zip", morvek::compress_zip(*entries, out / "ours-balanced.zip",
                                           CompressionLevel::Balanced, std::nullopt, go));
  ok &= report("zip aes", morvek::compress_zip(*entries, out / "ours-aes.zip",
                                               CompressionLevel::Fast, "secreto", go));
  ok &= report("7z store", morvek::compress_7z(*entries, out / "ours-store.7z",
                                               CompressionLevel::Store, "", false, go));
  ok &= report("7z", morvek::compress_7z(*entries, out / "ours-balanced.7z",
                                         CompressionLevel::Balanced, "", false, go));
  ok &= report("7z aes", morvek::compress_7z(*entries, out / "ours-aes.7z",
                                             CompressionLevel::Fast, "secreto", false, go));
  // Same as the call above except for the last argument, true, and the output name.
  ok &= report("7z aes names", morvek::compress_7z(*entries, out / "ours-aes-names.7z",
                                                   CompressionLevel::Fast, "secreto", true, go));
  ok &= report("tar", morvek::compress_tar(*entries, out / "ours.tar", std::nullopt,
                                           CompressionLevel::Balanced, go));
  const struct {
    StreamCodec codec;
    const char* suffix;
  } kStreams[] = {{StreamCodec::Gzip, "gz"}, {StreamCodec::Xz, "xz"}, {StreamCodec::Bzip2, "bz2"}};
  // Each codec gives two seeds: for example, Gzip gives ours.tar.gz, a compressed tar of all
  // inputs, and ours.txt.gz, the first input alone.
  for (const auto& stream : kStreams) {
    const std::string tar = std::string("ours.tar.") + stream.suffix;
    const std::string single = std::string("ours.txt.") + stream.suffix;
    ok &= report(tar.c_str(), morvek::compress_tar(*entries, out / tar, stream.codec,
                                                   CompressionLevel::Fast, go));
    ok &= report(single.c_str(), morvek::compress_stream(first_file, out / single, stream.codec,
                                                         CompressionLevel::Fast, go));
  }

  // These wrap archives written above, so they must come after them; ours-zip.sfx carries the
  // bytes of ours-balanced.zip.
  ok &= write_sfx_seed(out / "ours-zip.sfx", out / "ours-balanced.zip", morvek::Format::Zip);
  ok &= write_sfx_seed(out / "ours-7z.sfx", out / "ours-balanced.7z", morvek::Format::SevenZip);
  ok &= write_sfx_seed(out / "ours-targz.sfx", out / "ours.tar.gz", morvek::Format::TarGz);
  // An empty path makes a self-extractor whose trailer points at no archive bytes.
  ok &= write_sfx_seed(out / "ours-empty.sfx", {}, morvek::Format::Zip);

  // A sample hand-over whose arguments include one with a space and a non-ASCII letter.
  const morvek::app::Handover handover{
      {"/usr/bin/morvek", "--extract-here", "/home/usuario/fotos.zip", "informe año.7z"},
      "/home/usuario"};
  // This write is not folded into ok, so its failure does not change the exit status.
  std::ofstream(out / "ours.handover", std::ios::binary) << morvek::app::encode_handover(handover);
  return ok ? 0 : 1;
}
