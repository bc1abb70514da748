#include "app/maintenance.h"

#include <gtest/gtest.h>

namespace morvek::app {
namespace {

TEST(MaintenanceVerbs, RecognisedOnlyAsTheFirstArgument) {
  using Args = std::vector<std::string>;
  for (const char* verb : {"--register", "--unregister", "--unregister-menu-machine",
                           "--unregister-default-machine"}) {
    // Not built into this program yet: a clear failure, never a window.
    EXPECT_EQ(run_maintenance_verb(Args{verb}), 1) << verb;
  }
  EXPECT_EQ(run_maintenance_verb(Args{}), std::nullopt);
  EXPECT_EQ(run_maintenance_verb(Args{"/x", "--register"}), std::nullopt);
  EXPECT_EQ(run_maintenance_verb(Args{"--Register"}), std::nullopt);
  EXPECT_EQ(run_maintenance_verb(Args{"--open"}), std::nullopt);
}

}  // namespace
}  // namespace morvek::app
