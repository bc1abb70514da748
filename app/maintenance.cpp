#include "app/maintenance.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace morvek::app {
namespace {

constexpr std::array<std::string_view, 4> kVerbs = {
    "--register", "--unregister", "--unregister-menu-machine", "--unregister-default-machine"};

}  // namespace

std::optional<int> run_maintenance_verb(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  for (std::string_view verb : kVerbs) {
    if (args.front() == verb) {
      // The registration with the desktop is not part of this build yet.
      std::fprintf(stderr, "El registro en el sistema no está disponible en esta versión (%s)\n",
                   args.front().c_str());
      return 1;
    }
  }
  return std::nullopt;
}

}  // namespace morvek::app
