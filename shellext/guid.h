// A globally unique identifier laid out as Windows lays it out (16 bytes:
// one 32-bit, two 16-bit and eight single-byte fields). Shared by the menu
// extension and whatever reads its menu table.
#ifndef MORVEK_SHELLEXT_GUID_H_
#define MORVEK_SHELLEXT_GUID_H_

#include <cstdint>

namespace shellext {

struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];

  friend constexpr bool operator==(const Guid& a, const Guid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i) {
      if (a.data4[i] != b.data4[i]) return false;
    }
    return true;
  }
};

}  // namespace shellext

#endif  // MORVEK_SHELLEXT_GUID_H_
