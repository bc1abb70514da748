/*
 * Checks that only "s", "sí" and "y" count as yes, in any case and with blanks around them. Near
 * misses are refused: "si" without the accent, other accents, and a cut-off UTF-8 byte.
 */
#include "stub/console.h"

#include <gtest/gtest.h>

namespace kordel {
namespace {

TEST(Console, OnlySAndSiAndYMeanYes) {
  for (const std::string_view yes : {"s", "S", "sí", "SÍ", "Sí", "sÍ", "y", "Y", "  s \r\n", "\ty"}) {
    EXPECT_TRUE(is_yes_answer(yes)) << yes;
  }
  for (const std::string_view no :
       {"", "\n", "n", "N", "no", "si", "SI", "yes", "sí!", "s s", "ś", "sì", "1", "s\xC3"}) {
    EXPECT_FALSE(is_yes_answer(no)) << no;
  }
}

}  // namespace
}  // namespace kordel
