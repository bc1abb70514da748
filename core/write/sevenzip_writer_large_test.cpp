// compress_7z on a file large enough for the multi-threaded LZMA2 coder (slow).
#include <gtest/gtest.h>

#include "core/sevenzip/sevenzip_extract.h"
#include "core/write/sevenzip_writer.h"
#include "platform/system_info.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_folder.h"

namespace morvek {
namespace {

using morvek::testing::make_sparse_file;
using morvek::testing::run_tool;
using morvek::testing::TempFolder;

std::vector<InputEntry> inputs_of(const std::filesystem::path& top) {
  auto inputs = collect_inputs({top});
  EXPECT_TRUE(inputs.has_value());
  return *inputs;
}

// A file from 128 MiB up is compressed on its own by the multi-threaded LZMA2 coder, in
// independent 32 MiB chunks joined into one stream.
TEST(Compress7zLarge, MultiThreadedLzma2ReadsAsOneStream) {
  TempFolder tmp;
  make_sparse_file(tmp / "src" / "grande.bin", (130u << 20) + 12345);
  platform::set_processor_count_for_testing(4);
  auto stats = compress_7z(inputs_of(tmp / "src" / "grande.bin"), tmp / "a.7z",
                           CompressionLevel::Fast, "clave", true, {});
  platform::set_processor_count_for_testing(std::nullopt);
  ASSERT_TRUE(stats.has_value()) << error_message(stats.error());
  EXPECT_EQ(stats->files, 1u);
  auto tested = run_tool({"7zz", "t", (tmp / "a.7z").string(), "-pclave"});
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  auto ours = sevenzip::extract_7z(tmp / "a.7z", ExtractMode::test(), "clave", {});
  ASSERT_TRUE(ours.has_value()) << error_message(ours.error());
  EXPECT_EQ(ours->bytes_out, (130u << 20) + 12345);
}

}  // namespace
}  // namespace morvek
