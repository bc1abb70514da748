#include "core/codec/sha1_lanes.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace morvek::codec {
namespace {

// SHA-1 of "abc" (FIPS 180): one padded block from the initial state.
TEST(Sha1Lanes, HashesTheStandardMessageInEveryLane) {
  Sha1BlockWords abc{};
  abc[0] = 0x61626380u;
  abc[15] = 24;
  const Sha1Words expected = {0xa9993e36u, 0x4706816au, 0xba3e2571u, 0x7850c26cu, 0x9cd0d89du};
  for (size_t lanes = 1; lanes <= kSha1MaxLanes; ++lanes) {
    std::vector<Sha1Words> states(lanes, kSha1InitialWords);
    std::vector<Sha1BlockWords> blocks(lanes, abc);
    sha1_compress_lanes(states.data(), blocks.data(), lanes);
    for (const Sha1Words& state : states) EXPECT_EQ(state, expected) << lanes << " lanes";
  }
}

// The SHA instructions and OpenSSL's block function agree on chains of random blocks,
// each lane different, for every lane count.
TEST(Sha1Lanes, BothPathsAgreeOnRandomChains) {
  if (!sha1_has_sha_instructions()) GTEST_SKIP() << "no SHA instructions on this processor";
  std::mt19937 random(42);
  for (size_t lanes = 1; lanes <= kSha1MaxLanes; ++lanes) {
    std::vector<Sha1Words> fast(lanes), generic(lanes);
    for (size_t l = 0; l < lanes; ++l) {
      for (uint32_t& word : fast[l]) word = static_cast<uint32_t>(random());
      generic[l] = fast[l];
    }
    for (int step = 0; step < 50; ++step) {
      std::vector<Sha1BlockWords> blocks(lanes);
      for (Sha1BlockWords& block : blocks) {
        for (uint32_t& word : block) word = static_cast<uint32_t>(random());
      }
      sha1_compress_lanes_with_sha_instructions(fast.data(), blocks.data(), lanes);
      sha1_compress_lanes_generic(generic.data(), blocks.data(), lanes);
    }
    EXPECT_EQ(fast, generic) << lanes << " lanes";
  }
}

}  // namespace
}  // namespace morvek::codec
