#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/tar/tar_sparse.h"

namespace morvek::tar {
namespace {

// The file a checked map stands for, with the stored bytes taken from `stored` in order.
std::string expand(const SparseMap& map, std::string_view stored, uint64_t limit) {
  SparseCursor cursor(map);
  std::string out;
  for (;;) {
    const auto step = cursor.next(limit);
    if (step.size == 0) return out;
    EXPECT_LE(step.size, limit);
    if (step.hole) {
      out.append(step.size, '\0');
    } else {
      out.append(stored.substr(0, step.size));
      stored.remove_prefix(step.size);
    }
    cursor.advance(step.size);
  }
}

TEST(SparseMap, RegionsMustBeInOrderInsideTheRealSizeAndAddUpToTheStoredBytes) {
  constexpr uint64_t kMax = ~uint64_t{0};
  struct Case {
    SparseMap map;
    uint64_t stored;
    bool good;
  };
  const Case cases[] = {
      {{10, {{2, 3}, {5, 0}, {8, 2}, {10, 0}}}, 5, true},  // adjacent regions, empty ones, end at the size
      {{0, {}}, 0, true},
      {{1'000'000, {}}, 0, true},  // only a hole
      {{10, {{2, 3}}}, 4, false},  // sizes do not add up
      {{10, {{5, 3}, {2, 1}}}, 4, false},  // out of order
      {{10, {{2, 3}, {4, 3}}}, 6, false},  // overlapping
      {{10, {{8, 3}}}, 3, false},  // past the real size
      {{10, {{11, 0}}}, 0, false},  // an empty region past the end
      {{kMax, {{kMax, 2}}}, 2, false},  // offset + size overflows
      {{kMax, {{1, kMax}}}, kMax, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.map.real_size) + " / " + std::to_string(c.map.regions.size()));
    const auto checked = check_sparse_map(c.map, c.stored);
    EXPECT_EQ(checked.has_value(), c.good);
    if (!c.good) {
      EXPECT_EQ(checked.error(), bad_sparse_map());
    }
  }
}

TEST(SparseMap, CursorGivesHolesAsZerosAndNeverMoreThanTheLimit) {
  const SparseMap map{20, {{0, 2}, {5, 0}, {6, 4}, {17, 3}}};
  const std::string expected = std::string("ab") + std::string(4, '\0') + "cdef" +
                               std::string(7, '\0') + "ghi";
  for (uint64_t limit : {1u, 3u, 64u}) {
    EXPECT_EQ(expand(map, "abcdefghi", limit), expected) << limit;
  }
  EXPECT_EQ(expand({5, {}}, "", 2), std::string(5, '\0'));
}

Block block_of(std::string_view text) {
  Block block{};
  std::memcpy(block.data(), text.data(), std::min(text.size(), block.size()));
  return block;
}

TEST(DataSparseMap, NumbersMaySpanBlocksAndThePaddingIsIgnored) {
  // Two regions; the offset 1000, written with leading zeros, is cut by the block boundary.
  const std::string first = "2\n" + std::string(kBlockSize - 4, '0') + "10";
  DataSparseMap map(2000);
  ASSERT_EQ(first.size(), kBlockSize);
  EXPECT_EQ(map.add_block(block_of(first)), false);
  EXPECT_EQ(map.add_block(block_of("00\n3\n1500\n12\n")), true);
  const SparseMap got = map.take();
  EXPECT_EQ(got.real_size, 2000u);
  EXPECT_EQ(got.regions, (std::vector<SparseRegion>{{1000, 3}, {1500, 12}}));

  DataSparseMap empty(10);
  EXPECT_EQ(empty.add_block(block_of("0\n")), true);
  EXPECT_TRUE(empty.take().regions.empty());
}

TEST(DataSparseMap, MalformedMapsAreDamagedHeaders) {
  const std::string cases[] = {
      "2\n1\n3\n",                     // ends (NUL padding) before the second region
      "1\nx\n3\n",                     // not a number
      "1\n\n3\n",                      // empty line
      "1\n-1\n3\n",
      "1\n123456789012345678901\n1\n",  // far past 64 bits
      "1\n18446744073709551616\n1\n",   // 2^64
      "99999999999\n",                  // a count far over the limit
  };
  for (const std::string& text : cases) {
    DataSparseMap map(100);
    const auto added = map.add_block(block_of(text));
    ASSERT_FALSE(added.has_value()) << text;
    EXPECT_EQ(added.error(), bad_sparse_map());
  }
}

TEST(PaxSparse, RecordsOfTheZeroForms) {
  PaxSparse pairs;
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"GNU.sparse.size", "100"}, {"GNU.sparse.numblocks", "2"},
           {"GNU.sparse.offset", "10"}, {"GNU.sparse.numbytes", "5"},
           {"GNU.sparse.offset", "100"}, {"GNU.sparse.numbytes", "0"}}) {
    EXPECT_EQ(pairs.take_record(key, value), true) << key;
  }
  EXPECT_EQ(pairs.take_record("path", "x"), false);
  const auto map = pairs.header_map().value();
  EXPECT_EQ(map.real_size, 100u);
  EXPECT_EQ(map.regions, (std::vector<SparseRegion>{{10, 5}, {100, 0}}));

  PaxSparse text;
  ASSERT_TRUE(text.take_record("GNU.sparse.size", "50").has_value());
  ASSERT_TRUE(text.take_record("GNU.sparse.map", "1,2,30,4").has_value());
  EXPECT_EQ(text.header_map().value().regions, (std::vector<SparseRegion>{{1, 2}, {30, 4}}));

  // A numbytes with no offset, a map with an odd count or a trailing comma, a number that
  // is not one: damaged headers.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"GNU.sparse.numbytes", "3"}, {"GNU.sparse.map", "1,2,3"}, {"GNU.sparse.map", "1,2,"},
           {"GNU.sparse.size", "-5"}, {"GNU.sparse.numblocks", "2x"}}) {
    PaxSparse bad;
    EXPECT_EQ(bad.take_record(key, value), std::unexpected(bad_sparse_map())) << key << value;
  }
  // The count must match and a real size is needed.
  PaxSparse miscounted;
  ASSERT_TRUE(miscounted.take_record("GNU.sparse.size", "50").has_value());
  ASSERT_TRUE(miscounted.take_record("GNU.sparse.numblocks", "3").has_value());
  ASSERT_TRUE(miscounted.take_record("GNU.sparse.map", "1,2").has_value());
  EXPECT_FALSE(miscounted.header_map().has_value());
  PaxSparse sizeless;
  ASSERT_TRUE(sizeless.take_record("GNU.sparse.map", "1,2").has_value());
  EXPECT_FALSE(sizeless.header_map().has_value());
}

}  // namespace
}  // namespace morvek::tar
