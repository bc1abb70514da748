/*
 * Builds the damaged zip by running an inline python3 script through run_tool, with the archive
 * path and the entry names as its arguments.
 */
#include "tests/support/bad_crc_zip.h"

namespace morvek::testing {

ToolRun make_zip_with_bad_crc(const std::filesystem::path& archive,
                              const std::vector<std::string>& names) {
  // Stored entries keep their text as written, so changing the first "rotos" to "ROTOS" after the
  // CRC is recorded breaks that CRC; without a bad.bin entry, the assert gives a nonzero exit.
  constexpr const char* kScript = R"PY(
import sys, zipfile
out = sys.argv[1]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_STORED) as z:
    for name in sys.argv[2:]:
        data = b'' if name.endswith('/') else b'datos rotos ' * 100 if name.endswith('bad.bin') else name.encode()
        z.writestr(name, data)
data = open(out, 'rb').read()
assert b'datos rotos' in data
open(out, 'wb').write(data.replace(b'datos rotos', b'datos ROTOS', 1))
)PY";
  std::vector<std::string> command = {"python3", "-c", kScript, archive.string()};
  command.insert(command.end(), names.begin(), names.end());
  return run_tool(command);
}

}  // namespace morvek::testing
