#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/codec/gzip_decoder.h"
#include "core/codec/stream_codec_test_util.h"
#include "core/write/member_writer.h"
#include "platform/system_info.h"

namespace morvek {
namespace {

using morvek::testing::bytes_of;
using morvek::testing::compressible_bytes;

// The decoded size of every gzip member of `file`, in order.
std::vector<size_t> gzip_member_sizes(const std::vector<uint8_t>& file) {
  std::vector<size_t> sizes;
  std::vector<uint8_t> out(1 << 20);
  size_t offset = 0;
  while (offset < file.size()) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
    z.next_in = const_cast<Bytef*>(file.data() + offset);
    z.avail_in = static_cast<uInt>(file.size() - offset);
    int status = Z_OK;
    size_t produced = 0;
    while (status == Z_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      status = inflate(&z, Z_NO_FLUSH);
      produced += out.size() - z.avail_out;
    }
    EXPECT_EQ(status, Z_STREAM_END);
    offset += file.size() - offset - z.avail_in;
    inflateEnd(&z);
    sizes.push_back(produced);
    if (status != Z_STREAM_END) break;
  }
  return sizes;
}

std::vector<uint8_t> write_members(StreamCodec codec, std::string_view data, unsigned processors) {
  platform::set_processor_count_for_testing(processors);
  std::vector<uint8_t> out;
  codec::VectorWriter sink(out);
  {
    MemberWriter writer(sink, codec, CompressionLevel::Fast);
    // Uneven pieces, so chunk boundaries fall inside writes.
    for (size_t at = 0; at < data.size(); at += 1'000'003) {
      EXPECT_TRUE(writer.write(bytes_of(data.substr(at, 1'000'003))).has_value());
    }
    EXPECT_TRUE(writer.finish().has_value());
  }
  platform::set_processor_count_for_testing(std::nullopt);
  return out;
}

TEST(CompressMember, GzipHeaderBytesByLevelAndBzip2BlockSizes) {
  const std::string data = compressible_bytes(10'000);
  struct Case {
    CompressionLevel level;
    uint8_t extra_flags;
    char bzip2_block;
  };
  for (const Case& c : {Case{CompressionLevel::Store, 4, '1'}, Case{CompressionLevel::Fast, 4, '1'},
                        Case{CompressionLevel::Balanced, 0, '6'}, Case{CompressionLevel::Max, 2, '9'}}) {
    const auto member = compress_member(StreamCodec::Gzip, c.level, bytes_of(data)).value();
    EXPECT_EQ(std::vector<uint8_t>(member.begin(), member.begin() + 10),
              (std::vector<uint8_t>{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, c.extra_flags, 255}));
    const auto stream = compress_member(StreamCodec::Bzip2, c.level, bytes_of(data)).value();
    EXPECT_EQ(stream[3], c.bzip2_block);
  }
  // Level 0 stores: the member is larger than its data.
  EXPECT_GT(compress_member(StreamCodec::Gzip, CompressionLevel::Store, bytes_of(data))->size(),
            data.size());
  for (StreamCodec codec : {StreamCodec::Xz, StreamCodec::Zstd}) {
    const auto refused = compress_member(codec, CompressionLevel::Fast, bytes_of(data));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "este flujo no va por miembros");
  }
}

TEST(MemberWriter, TwentyMebibytesMakeThreeMembersInChunkOrder) {
  const std::string data = compressible_bytes(2 * kMemberChunkSize + 4 * 1024 * 1024);
  const auto file = write_members(StreamCodec::Gzip, data, 2);
  EXPECT_EQ(gzip_member_sizes(file),
            (std::vector<size_t>{kMemberChunkSize, kMemberChunkSize, 4 * 1024 * 1024}));
  codec::MemoryReader source(file);
  auto decoder = codec::GzipDecoder::create(source).value();
  EXPECT_TRUE(codec::read_all(*decoder).value() == std::vector<uint8_t>(data.begin(), data.end()));
}

TEST(MemberWriter, PendingLimitFollowsTheProcessorCount) {
  std::vector<uint8_t> out;
  codec::VectorWriter sink(out);
  for (auto [processors, limit] : {std::pair{0u, 1u}, {1u, 1u}, {3u, 3u}, {16u, 8u}}) {
    platform::set_processor_count_for_testing(processors);
    EXPECT_EQ(MemberWriter(sink, StreamCodec::Gzip, CompressionLevel::Fast).pending_limit(), limit);
  }
  platform::set_processor_count_for_testing(std::nullopt);
}

size_t thread_count() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// Six chunks through a writer limited to two pending: workers compress them, never more
// than two exist at once (how many overlap depends on the scheduler), and a finished writer
// leaves none behind.
TEST(MemberWriter, NeverMoreWorkersThanTheLimitAndNoneLeftAfter) {
  const std::string data = compressible_bytes(6 * kMemberChunkSize + 10);
  const size_t before = thread_count();
  platform::set_processor_count_for_testing(2);
  std::vector<uint8_t> out;
  codec::VectorWriter sink(out);
  {
    MemberWriter writer(sink, StreamCodec::Gzip, CompressionLevel::Fast);
    size_t most = 0;
    for (size_t at = 0; at < data.size(); at += kMemberChunkSize / 2) {
      ASSERT_TRUE(writer.write(bytes_of(data.substr(at, kMemberChunkSize / 2))).has_value());
      most = std::max(most, thread_count() - before);
    }
    ASSERT_TRUE(writer.finish().has_value());
    EXPECT_GE(most, 1u);
    EXPECT_LE(most, 2u);
  }
  platform::set_processor_count_for_testing(std::nullopt);
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(gzip_member_sizes(out),
            (std::vector<size_t>{kMemberChunkSize, kMemberChunkSize, kMemberChunkSize,
                                 kMemberChunkSize, kMemberChunkSize, kMemberChunkSize, 10}));
}

// A join that waits for a worker asks the poll with the chunks not compressed yet; a no
// ends the write with "cancelado", and dropping the writer then stops its bzip2 workers.
TEST(MemberWriter, WaitingJoinsAskThePollWhichCanStopThem) {
  // One full chunk and a few bytes: finish() waits for the full one.
  const std::string data = compressible_bytes(kMemberChunkSize + 1000);
  platform::set_processor_count_for_testing(1);
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "polled" : "stopped");
    std::vector<uint8_t> out;
    codec::VectorWriter sink(out);
    MemberWriter writer(sink, StreamCodec::Bzip2, CompressionLevel::Fast);
    std::vector<uint64_t> backlogs;
    writer.set_poll([&](uint64_t backlog) {
      backlogs.push_back(backlog);
      return answer;
    });
    std::expected<void, platform::IoError> outcome;
    for (size_t at = 0; outcome && at < data.size(); at += 1'000'003) {
      outcome = writer.write(bytes_of(data.substr(at, 1'000'003)));
    }
    if (outcome) outcome = writer.finish();
    // bzip2 takes far longer than 50 ms for 8 MiB.
    ASSERT_FALSE(backlogs.empty());
    EXPECT_GE(backlogs.front(), kMemberChunkSize);
    if (answer) {
      EXPECT_TRUE(outcome.has_value());
      for (const uint64_t backlog : backlogs) EXPECT_LE(backlog, kMemberChunkSize + 1000);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind(), platform::IoErrorKind::Interrupted);
      EXPECT_EQ(outcome.error().text(), "cancelado");
      EXPECT_EQ(backlogs.size(), 1u);
    }
  }
  platform::set_processor_count_for_testing(std::nullopt);
}

class FailingWriter final : public codec::ByteWriter {
 public:
  std::expected<void, platform::IoError> write(std::span<const uint8_t>) override {
    return std::unexpected(platform::IoError::from_errno(ENOSPC));
  }
  std::expected<void, platform::IoError> finish() override { return {}; }
};

TEST(MemberWriter, WorkerAndOutputFailuresComeBackFromTheJoin) {
  const std::string data = compressible_bytes(kMemberChunkSize);
  std::vector<uint8_t> out;
  codec::VectorWriter sink(out);
  MemberWriter xz(sink, StreamCodec::Xz, CompressionLevel::Fast);
  // One full chunk starts one worker; nobody waits for it until finish.
  ASSERT_TRUE(xz.write(bytes_of(data)).has_value());
  const auto refused = xz.finish();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "este flujo no va por miembros");

  FailingWriter full;
  MemberWriter gzip(full, StreamCodec::Gzip, CompressionLevel::Fast);
  ASSERT_TRUE(gzip.write(bytes_of("abc")).has_value());
  EXPECT_EQ(gzip.finish().error().code(), ENOSPC);
}

}  // namespace
}  // namespace morvek
