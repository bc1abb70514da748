/*
 * Checks ReadAheadReader against scripted sources. Every byte must come out in order for a range
 * of block, ring and read sizes, the empty stream included. A source failure must come after the
 * bytes before it and repeat without reading the source again. The thread must read only a bounded
 * amount ahead and nothing after destruction.
 */
#include "core/codec/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/codec/stream_codec_test_util.h"

namespace morvek::codec {
namespace {

using morvek::testing::bytes_of;
using morvek::testing::compressible_bytes;
using morvek::testing::read_until_failure;
using morvek::testing::ScriptedSource;

TEST(ReadAheadReader, HandsOutEveryByteInOrder) {
  struct Case {
    size_t size, piece, block_size, blocks, read_size;
  };
  // The cases mix pieces smaller and larger than a block, single-byte blocks and reads, and reads
  // larger than a block, so bytes cross block boundaries in every direction.
  for (const Case& c : {Case{0, 10, 16, 2, 7}, Case{1, 1, 1, 1, 1}, Case{100'000, 333, 4096, 3, 512},
                        Case{100'000, 50'000, 1000, 2, 64 * 1024}, Case{65'536, 4096, 4096, 4, 4096},
                        Case{300'000, 7, 1 << 20, 4, 100}}) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes in pieces of " << c.piece << ", blocks of "
                                      << c.block_size << " x" << c.blocks << ", reads of " << c.read_size);
    const std::string data = compressible_bytes(c.size, static_cast<uint32_t>(c.size));
    ScriptedSource source(data, c.piece);
    ReadAheadReader reader(source, c.block_size, c.blocks);
    const auto [got, failure] = read_until_failure(reader, c.read_size);
    EXPECT_FALSE(failure.has_value());
    EXPECT_EQ(got, data);
    std::vector<uint8_t> more(16);
    EXPECT_EQ(reader.read(more).value(), 0u);  // the end stays the end
  }
}

TEST(ReadAheadReader, AFailureArrivesAfterTheBytesBeforeItAndStays) {
  const auto failure = codec_error("datos dañados a mitad");
  // With pieces of 700 and blocks of 1024 a block takes two source reads, so the failure can land
  // in a partly filled block whose bytes must still come out first; size 0 fails before any byte.
  for (size_t size : {size_t{0}, size_t{5}, size_t{4096}, size_t{10'000}}) {
    SCOPED_TRACE(size);
    const std::string data = compressible_bytes(size);
    ScriptedSource source(data, 700, failure);
    ReadAheadReader reader(source, 1024, 2);
    const auto [got, last] = read_until_failure(reader, 300);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(got, data);
    EXPECT_TRUE(*last == failure) << last->text();
    std::vector<uint8_t> buffer(300);
    const auto again = reader.read(buffer);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error() == failure) << again.error().text();
    EXPECT_EQ(source.reads_after_failure(), 0);  // the source is not read past its failure
  }
}

TEST(ReadAheadReader, DecodesOnlyABoundedAmountAheadAndStopsWhenDestroyed) {
  const std::string data = compressible_bytes(4'000'000);
  constexpr size_t kFirst = ReadAheadReader::kFirstBlockSize;
  // With blocks of 1000 the three slots hold 1000 bytes each; with 1 MiB blocks they hold 64 KiB,
  // 128 KiB and 256 KiB, the first three capacities of the doubling.
  const struct {
    size_t block_size, blocks, ahead;
  } cases[] = {
      {1000, 3, 3000},
      // Large blocks start small and double: a short stream needs little memory.
      {size_t{1} << 20, 3, kFirst + 2 * kFirst + 4 * kFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "blocks of " << c.block_size << " x" << c.blocks);
    ScriptedSource source(data, 1000);
    {
      ReadAheadReader reader(source, c.block_size, c.blocks);
      std::vector<uint8_t> first(10);
      ASSERT_EQ(reader.read(first).value(), 10u);
      // The thread fills the blocks of the ring, the caller's one included, and waits.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (source.given() < c.ahead && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The extra wait gives any read beyond the bound time to show up before the count is
      // checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(source.given(), c.ahead);
    }
    // Destroyed long before the end: the thread is gone and reads nothing more.
    const size_t given = source.given();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(source.given(), given);
    // Fewer bytes than the data were read, so the thread stopped because of destruction and not
    // because the stream ended.
    EXPECT_LT(given, data.size());
  }
}

}  // namespace
}  // namespace morvek::codec
