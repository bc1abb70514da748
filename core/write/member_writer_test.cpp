#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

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

// Counts the members (one write each) appended to the output.
class CountingSink final : public codec::ByteWriter {
 public:
  std::expected<void, platform::IoError> write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    ++members;
    return {};
  }
  std::expected<void, platform::IoError> finish() override { return {}; }

  std::vector<uint8_t> bytes;
  std::atomic<size_t> members = 0;
};

// Chunk i is filled with the byte i; the member a test compressor makes of it is that byte.
std::string numbered_chunks(size_t count) {
  std::string data;
  for (size_t i = 0; i < count; ++i) data.append(kMemberChunkSize, static_cast<char>(i));
  return data;
}

std::expected<void, platform::IoError> write_in_pieces(MemberWriter& writer, std::string_view data) {
  for (size_t at = 0; at < data.size(); at += 3'000'017) {
    if (auto written = writer.write(bytes_of(data.substr(at, 3'000'017))); !written) return written;
  }
  return {};
}

// Twelve chunks through a writer limited to three members in flight, the first one held
// until two younger ones have started: members still leave in chunk order, never more than
// three are in flight (handed to a worker and not yet written), and the twelve chunks go
// through four chunk buffers and three member buffers, reused.
TEST(MemberWriter, MembersInFlightAndBuffersStayWithinTheLimit) {
  constexpr size_t kLimit = 3;
  constexpr size_t kChunks = 12;
  CountingSink sink;
  std::atomic<size_t> started = 0;
  std::atomic<size_t> most = 0;
  MemberWriter::CompressFn compress = [&](std::span<const uint8_t> chunk, std::span<uint8_t> out,
                                          const std::atomic<bool>*)
      -> std::expected<size_t, platform::IoError> {
    // A member is counted here only after it was handed over, and it is written later.
    const size_t in_flight = ++started - sink.members.load();
    for (size_t seen = most.load(); seen < in_flight && !most.compare_exchange_weak(seen, in_flight);) {
    }
    if (chunk[0] == 0) {
      while (started.load() < kLimit) std::this_thread::yield();
    }
    out[0] = chunk[0];
    return 1;
  };
  MemberWriter writer(sink, compress, kLimit);
  ASSERT_TRUE(write_in_pieces(writer, numbered_chunks(kChunks)).has_value());
  ASSERT_TRUE(writer.finish().has_value());

  std::vector<uint8_t> expected(kChunks);
  for (size_t i = 0; i < kChunks; ++i) expected[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(sink.bytes, expected);
  EXPECT_EQ(most.load(), kLimit);
  EXPECT_LE(writer.buffers_made().chunks, kLimit + 1);
  EXPECT_LE(writer.buffers_made().members, kLimit);
}

// Members already compressed are appended when the next chunk is handed over, not held
// until the limit is reached or the writer finishes.
TEST(MemberWriter, FinishedMembersLeaveWhenTheNextChunkIsHandedOver) {
  CountingSink sink;
  MemberWriter writer(
      sink,
      [](std::span<const uint8_t> chunk, std::span<uint8_t> out, const std::atomic<bool>*) {
        out[0] = chunk[0];
        return std::expected<size_t, platform::IoError>(1);
      },
      8);
  const std::string data = numbered_chunks(3);
  ASSERT_TRUE(write_in_pieces(writer, std::string_view(data).substr(0, 2 * kMemberChunkSize)).has_value());
  // Both workers are done once nothing is left to compress.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (writer.backlog() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_EQ(writer.backlog(), 0u);
  ASSERT_TRUE(write_in_pieces(writer, std::string_view(data).substr(2 * kMemberChunkSize)).has_value());
  EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{0, 1}));
  ASSERT_TRUE(writer.finish().has_value());
  EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{0, 1, 2}));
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
