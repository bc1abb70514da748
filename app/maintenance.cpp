/*
 * Carries out a maintenance verb given as the first argument against the desktop read from the
 * environment, and turns its outcome into an exit code.
 */
#include "app/maintenance.h"

#include <cstdio>

#include "app/registration/registration_commands.h"

namespace morvek::app {

std::optional<int> run_maintenance_verb(std::span<const std::string> args) {
  // Only the first argument is checked, case and all; an empty list or any other word lets normal
  // start-up go on.
  if (args.empty() || !is_maintenance_verb(args.front())) return std::nullopt;
  auto result = run_maintenance(args.front(), Desktop::from_environment());
  if (*result) return 0;
  std::fprintf(stderr, "%s\n", result->error().text.c_str());
  return 1;
}

}  // namespace morvek::app
