// The library beside a copy of the real Morvek: choosing "Comprimir a .zip" starts that
// Morvek, which finds this test holding the single-instance socket and hands its command
// line over, as a later launch does.
#include <poll.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/app_config.h"
#include "app/single_instance.h"
#include "app/startup_request.h"
#include "app/test_fakes.h"
#include "shellext/menu_table.h"
#include "shellext/shell_host.h"
#include "tests/support/temp_folder.h"

namespace shellext::testing {
namespace {

using namespace morvek::app;

// The test claims the single-instance socket first and so acts as the running instance. The
// program started by the menu choice must then find that socket and hand its command line over
// instead of running on its own.
TEST(ShellEndToEnd, CompressToZipReachesTheRunningMorvekAsOneRequest) {
  morvek::testing::TempFolder temp;
  std::filesystem::create_directories(temp / "run");
  std::filesystem::permissions(temp / "run", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  // Set before instance_socket_path is asked, so the socket is looked up under this test's own
  // owner-only run folder.
  setenv("XDG_RUNTIME_DIR", (temp / "run").c_str(), 1);
  // Should the hand-over fail, Morvek must not open a window on the tester's display.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  const auto socket = instance_socket_path(AppConfig().identifier);
  ASSERT_TRUE(socket);
  InstanceClaim claim = claim_instance(*socket, {{"Morvek"}, "/"});
  ASSERT_TRUE(claim.server);

  // The program and library are copied side by side, so the library finds this copy as its main
  // program and the hand-over's first argument can be checked against its path.
  copy_program(MORVEK_PROGRAM, temp / "program" / "Morvek");
  copy_program(ZELVAR_SHELL_LIBRARY, temp / "program" / "zelvar_shell.so");
  LoadedLibrary library(temp / "program" / "zelvar_shell.so");
  auto leaves = LoadedLibrary::children(library.root(kMenuRoots[0].id).get());
  ASSERT_EQ(leaves.size(), 3u);
  LPWSTR title = nullptr;
  // LANG is set only around GetTitle, which asks for the language on each call, so the first leaf
  // of the first root is shown to be the zip entry.
  setenv("LANG", "es_ES.UTF-8", 1);
  ASSERT_EQ(leaves[0]->GetTitle(nullptr, &title), S_OK);
  unsetenv("LANG");
  ASSERT_EQ(take_string(title), "Comprimir a .zip");

  // The paths hold a space, a folder and a non-ASCII name. They need not exist, and must arrive in
  // this order as one request.
  const std::vector<std::string> paths = {(temp / "datos" / "informe final.txt").string(),
                                          (temp / "datos" / "fotos").string(),
                                          (temp / "datos" / "a\u00f1o.csv").string()};
  Ledger ledger;
  FakeItemArray items({{FakeSelection::kItem, S_OK, utf16(paths[0])},
                       {FakeSelection::kItem, S_OK, utf16(paths[1])},
                       {FakeSelection::kItem, S_OK, utf16(paths[2])}},
                      ledger);
  ASSERT_EQ(leaves[0]->Invoke(&items, nullptr), S_OK);

  Startup startup;
  morvek::app::testing::RecordingEventSink events;
  int launches = 0;
  // Polls in 10 ms steps for up to about 30 seconds until the first launch arrives. The inner loop
  // accepts every launch pending at that moment.
  for (int i = 0; i < 3000 && launches == 0; ++i) {
    pollfd entry{claim.server->fd(), POLLIN, 0};
    if (poll(&entry, 1, 10) <= 0) continue;
    while (auto pending = claim.server->accept_launch()) {
      ++launches;
      const auto& handover = pending->launch();
      EXPECT_EQ(handover.args.at(0), (temp / "program" / "Morvek").string());
      on_second_instance(handover.args, handover.working_folder, startup, events);
      pending->acknowledge();
    }
  }
  ASSERT_EQ(launches, 1) << "Morvek never handed its command line over";
  // The handed-over arguments must become a single compress-zip request with all three paths, and
  // no event may be reported.
  EXPECT_EQ(startup.take(), (std::vector<StartupRequest>{{"compress-zip", paths}}));
  EXPECT_TRUE(events.events().empty());
  // One choice, one launch.
  pollfd entry{claim.server->fd(), POLLIN, 0};
  // A further 300 ms with nothing readable on the socket shows that no second launch followed.
  EXPECT_EQ(poll(&entry, 1, 300), 0);
}

}  // namespace
}  // namespace shellext::testing
