#include "stub/progress_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace kordel {
namespace {

TEST(ProgressLine, AlignsThePercentageAndPadsTheNameToFiftyTwoColumns) {
  const std::string fifty(50, 'n');
  struct Case {
    uint64_t percent;
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {0, "", "\r  0%  " + std::string(52, ' ')},
      {7, "a.txt", "\r  7%  a.txt" + std::string(47, ' ')},
      {100, "preparando", "\r100%  preparando" + std::string(42, ' ')},
      // Sixty characters: the first fifty and two blanks.
      {42, fifty + "0123456789", "\r 42%  " + fifty + "  "},
      // Characters, not bytes: "ñ" is two bytes and one column.
      {5, std::string(49, 'x') + "ñandú", "\r  5%  " + std::string(49, 'x') + "ñ  "},
      {5, "año", "\r  5%  año" + std::string(49, ' ')},
      {5, "a\xFF", "\r  5%  a\uFFFD" + std::string(50, ' ')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressLine::format(c.percent, c.name), c.expected) << c.name;
  }
}

// Everything a ProgressLine printed, through a memory stream.
class PrintedLines {
 public:
  PrintedLines() : stream_(open_memstream(&buffer_, &size_)) {}
  ~PrintedLines() {
    std::fclose(stream_);
    std::free(buffer_);
  }
  std::FILE* stream() { return stream_; }
  std::string text() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* stream_;
};

TEST(ProgressLine, PrintsOnlyWhenTheWholePercentageChanges) {
  PrintedLines printed;
  ProgressLine line(printed.stream());
  line.report(0, 0, "vacio");      // total 0 is 0%
  line.report(0, 1000, "a");       // still 0%: nothing
  line.report(9, 1000, "a");       // 0.9%: nothing
  line.report(10, 1000, "b");      // 1%
  line.report(19, 1000, "c");      // 1%: nothing
  line.report(1000, 1000, "");     // 100%
  line.report(1000, 1000, "");     // nothing
  line.report(UINT64_MAX, UINT64_MAX, "x");  // no wrap-around in the product: 100%, nothing
  EXPECT_EQ(printed.text(), ProgressLine::format(0, "vacio") + ProgressLine::format(1, "b") +
                                ProgressLine::format(100, ""));
}

}  // namespace
}  // namespace kordel
