#include "app/maintenance.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace morvek::app {
namespace {

TEST(MaintenanceVerbs, RecognisedOnlyAsTheFirstArgument) {
  using Args = std::vector<std::string>;
  // Without a registry every verb fails (with its text on standard error), never a window.
  ::unsetenv("MORVEK_PLATFORM_DIR");
  for (const char* verb : {"--register", "--unregister", "--unregister-menu-machine",
                           "--unregister-default-machine"}) {
    EXPECT_EQ(run_maintenance_verb(Args{verb}), 1) << verb;
  }
  EXPECT_EQ(run_maintenance_verb(Args{}), std::nullopt);
  EXPECT_EQ(run_maintenance_verb(Args{"/x", "--register"}), std::nullopt);
  EXPECT_EQ(run_maintenance_verb(Args{"--Register"}), std::nullopt);
  EXPECT_EQ(run_maintenance_verb(Args{"--open"}), std::nullopt);
}

}  // namespace
}  // namespace morvek::app
