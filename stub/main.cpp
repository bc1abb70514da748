// kordel: the self-extractor. Its own file ends with an archive and the trailer that
// locates it.
#include <string_view>
#include <vector>

#include "stub/sfx_main.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return kordel::sfx_main(args);
}
