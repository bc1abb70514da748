// The one table of the file manager's compress and extract menus: four roots
// (two compress, two extract, differing only in their class identifiers) and
// six leaves, each leaf with the main program's command-line flag. The menu
// extension serves it; registration writes the classic menu from it.
#ifndef MORVEK_SHELLEXT_MENU_TABLE_H_
#define MORVEK_SHELLEXT_MENU_TABLE_H_

#include <span>
#include <string_view>

#include "shellext/guid.h"

namespace shellext {

struct MenuEntry {
  std::string_view title_es;  // UTF-8
  std::string_view title_en;  // UTF-8
  std::span<const MenuEntry> children;  // three for a root, none for a leaf
  std::string_view arg;  // main program flag; empty on a root
  Guid id;  // a root's class identifier, a leaf's canonical command name
};

// All identifiers share this prefix and differ in their last two bytes.
constexpr Guid menu_guid(std::uint8_t b14, std::uint8_t b15) {
  return Guid{0x8B2F6C71, 0x4C0E, 0x4D6B, {0x9C, 0x43, 0x3E, 0x8A, 0x1D, 0x0F, b14, b15}};
}

inline constexpr MenuEntry kCompressLeaves[] = {
    {"Comprimir a .zip", "Compress to .zip", {}, "--compress-zip", menu_guid(0x5A, 0x11)},
    {"Comprimir a .7z", "Compress to .7z", {}, "--compress-7z", menu_guid(0x5A, 0x12)},
    {"Comprimir con opciones\u2026", "Compress with options\u2026", {}, "--compress",
     menu_guid(0x5A, 0x13)},
};

inline constexpr MenuEntry kExtractLeaves[] = {
    {"Extraer aquí", "Extract here", {}, "--extract-here", menu_guid(0x5A, 0x21)},
    {"Extraer en carpeta con su nombre", "Extract to a folder named after it", {},
     "--extract-to", menu_guid(0x5A, 0x22)},
    {"Abrir con Morvek", "Open with Morvek", {}, "--open", menu_guid(0x5A, 0x23)},
};

inline constexpr MenuEntry kMenuRoots[] = {
    {"Comprimir con Morvek", "Compress with Morvek", kCompressLeaves, {}, menu_guid(0x5A, 0x01)},
    {"Extraer con Morvek", "Extract with Morvek", kExtractLeaves, {}, menu_guid(0x5A, 0x02)},
    {"Comprimir con Morvek", "Compress with Morvek", kCompressLeaves, {}, menu_guid(0x5B, 0x01)},
    {"Extraer con Morvek", "Extract with Morvek", kExtractLeaves, {}, menu_guid(0x5B, 0x02)},
};

}  // namespace shellext

#endif  // MORVEK_SHELLEXT_MENU_TABLE_H_
