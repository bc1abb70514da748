/*
 * Runs the process from its arguments to an exit code: a maintenance verb answers first, then the
 * start-up request is parsed and resolved against the working folder, the configuration is built
 * on a large-stack thread, and a running instance may take over the launch. Otherwise GTK is
 * started, the pool, shell, dialogs, dispatcher and router are wired over one cancel flag and one
 * Startup, and the window runs until it closes. The instance claim comes before gtk_init_check, so
 * a launch that is handed over returns 0 without ever opening a display. After the close, the
 * pending work is finished and the stop signals' exit code is returned.
 */
#include "app/run_app.h"

#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "app/closing.h"
#include "app/command_table.h"
#include "app/maintenance.h"
#include "app/program_files.h"
#include "app/shell/desktop_opener.h"
#include "app/shell/gtk_dialogs.h"
#include "app/shell/shell.h"
#include "app/shell/stop_signals.h"
#include "app/startup_request.h"
#include "platform/staged_output.h"

namespace morvek::app {
namespace {

// 8 << 20 is 8,388,608 bytes, the 8 MiB stack given to the configuration thread.
constexpr size_t kConfigStack = 8 << 20;

// Builds the configuration on a thread of its own with an 8 MiB stack. A thread that
// cannot be started ends the program.
std::expected<AppConfig, std::string> build_config_on_thread() {
  // The thread writes its result here and the caller reads it only after pthread_join, so no lock
  // is needed; it holds an empty-text error until the thread overwrites it.
  struct Job {
    std::expected<AppConfig, std::string> result = std::unexpected(std::string());
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigStack);
  pthread_t thread;
  // The unary + turns the captureless lambda into the plain function pointer pthread_create takes;
  // it writes into `job` on this frame, which stays alive because the caller joins before
  // returning.
  const int failed = pthread_create(
      &thread, &attributes,
      +[](void* data) -> void* {
        static_cast<Job*>(data)->result = build_app_config();
        return nullptr;
      },
      &job);
  // The attributes are not needed once pthread_create has returned, whether it succeeded or not.
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    std::fprintf(stderr, "Morvek: no se pudo iniciar un hilo\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

// An unreadable working folder gives an empty path instead of an error, so start-up goes on
// without one.
std::filesystem::path current_folder() {
  std::error_code error;
  auto folder = std::filesystem::current_path(error);
  return error ? std::filesystem::path() : folder;
}

}  // namespace

int run_app(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Drops argv[0]; an empty argv gives an empty span rather than an out-of-range subspan.
  const std::span<const std::string> rest =
      args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  // A maintenance verb ends the run with its own code before any request is parsed or any window
  // is made.
  if (auto code = run_maintenance_verb(rest)) return *code;

  const std::filesystem::path working_folder = current_folder();
  std::optional<StartupRequest> request = parse_startup_args(rest);
  if (request) request = resolve_against(std::move(*request), working_folder);

  std::atomic<bool> cancel{false};
  Startup startup(std::move(request));

  const auto config = build_config_on_thread();
  if (!config) {
    std::fprintf(stderr, "Morvek: el intérprete de la ventana (WebKitGTK) no pudo preparar la configuración: %s\n",
                 config.error().c_str());
    return 101;
  }

  std::optional<InstanceServer> server;
  // Without a socket path no claim is made and no server is kept, so the window later runs without
  // watching for launches.
  if (const auto socket = instance_socket_path(config->identifier)) {
    InstanceClaim claim = claim_instance(*socket, {args, working_folder});
    if (claim.handed_over) return 0;
    if (claim.server) server.emplace(std::move(*claim.server));
  }

  // gtk_init_check may remove GTK options from argc/argv; `args` was copied beforehand, so the
  // hand-over and the request still see them.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr,
                 "Morvek: no se pudo iniciar la aplicación (WebKitGTK): no hay pantalla disponible\n");
    return 1;
  }

  BlockingPool pool;
  OutputsInProgress outputs;
  // The temporary files that writers create beside their outputs are among what must go
  // if the process has to end while they are being written.
  platform::watch_temporary_files(&outputs);
  Shell shell(*config, cancel);
  DesktopOpener opener;
  GtkDialogs dialogs([&shell] { return shell.window(); });
  CommandContext context{cancel, startup, shell, opener, steady_clock(), program_folder()};
  Dispatcher dispatcher(command_table(), context, pool);
  ShellRouter router(dispatcher, dialogs, opener, shell);

  // Declared before the window opens and kept until the end, so its exit_code() is both what
  // finish_after_close gets and what the process returns.
  const StopSignals stop_signals(shell, &dialogs);
  shell.open_window(router);
  // The server is handed to the shell only once the window is open; it was moved from, so the
  // optional is cleared.
  if (server) {
    shell.watch_launches(
        std::move(*server),
        [&](const Handover& launch) {
          on_second_instance(launch.args, launch.working_folder, startup, shell);
        },
        [&startup] { return startup.received(); });
    server.reset();
  }
  shell.run();
  // The window has closed (also on a stop signal), it took no launch since it decided to,
  // and the cancel flag is set.
  shell.stop_watching_launches();
  // Receives the pool, the outputs in progress, the wait limit kCloseWait and the exit code after
  // the close.
  finish_after_close(pool, outputs, kCloseWait, stop_signals.exit_code());
  // `outputs` is a local; the watch is cleared before it goes out of scope so no dangling pointer
  // stays registered.
  platform::watch_temporary_files(nullptr);
  return stop_signals.exit_code();
}

}  // namespace morvek::app
