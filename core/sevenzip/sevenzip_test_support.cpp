#include "core/sevenzip/sevenzip_test_support.h"

#include <map>

#include "tests/support/temp_folder.h"

namespace morvek::sevenzip::testing {

namespace fs = std::filesystem;
using morvek::testing::random_bytes;
using morvek::testing::read_file;
using morvek::testing::write_file;

fs::path make_sample_tree(const fs::path& root) {
  const fs::path top = root / "muestra";
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) {
    text += "línea " + std::to_string(i) + " del archivo de muestra, con datos repetidos\n";
  }
  write_file(top / "texto.txt", text);
  write_file(top / "azar.bin", random_bytes(70000, 3));
  write_file(top / "vacío.txt", "");
  write_file(top / "sub" / "profundo" / "ñandú.md", "# ñandú\n");
  fs::create_directories(top / "sub" / "vacía");
  return top;
}

namespace {

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> items;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(item.path(), root).generic_string();
    items[relative] = item.is_directory() ? std::string("<carpeta>") : "=" + read_file(item.path());
  }
  return items;
}

}  // namespace

std::string compare_trees(const fs::path& expected, const fs::path& actual) {
  const auto want = snapshot(expected);
  const auto got = snapshot(actual);
  for (const auto& [name, content] : want) {
    auto found = got.find(name);
    if (found == got.end()) return "missing: " + name;
    if (found->second != content) return "different: " + name;
  }
  for (const auto& [name, content] : got) {
    if (!want.contains(name)) return "extra: " + name;
  }
  return "";
}

}  // namespace morvek::sevenzip::testing
