// The one entry point for the page's command calls: recognises the command name, reads
// its arguments, runs short commands in place and long ones on the blocking pool, and
// answers every call exactly once with a JSON result or an error text.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/blocking_pool.h"
#include "app/command_args.h"
#include "app/json.h"
#include "app/services.h"
#include "app/startup_request.h"

namespace morvek::app {

// A command's answer: its result, or the error text the page's call is rejected with.
using CommandOutcome = std::expected<Json, std::string>;

// Receives a call's answer; called exactly once, from the calling thread for in-place
// commands and from a pool thread for worker commands.
using Responder = std::function<void(CommandOutcome)>;

// What commands reach: the shared state and the outside world. Everything referenced
// outlives the dispatcher.
struct CommandContext {
  std::atomic<bool>& cancel;  // CancelFlag
  Startup& startup;
  EventSink& events;
  Opener& opener;
  const Clock& clock;
  // The folder of the running program's file; none when it cannot be told.
  std::optional<std::filesystem::path> program_folder;
};

using CommandBody = std::function<CommandOutcome(CommandContext&, const CommandArgs&)>;

// The work a worker command hands the blocking pool once its preparation has succeeded.
using PreparedWork = std::function<CommandOutcome(CommandContext&)>;
// A worker command's own preparation (the compress level, format and output; the extract
// destination): runs on the calling thread before the cancel flag is touched and turns
// the arguments into the work; an error text answers the call at once.
using CommandPrepare =
    std::function<std::expected<PreparedWork, std::string>(CommandContext&, const CommandArgs&)>;

enum class Runs { InPlace, Worker };

// What a command answers for a path that does not exist; given the path text.
using MissingPathAnswer = CommandOutcome (*)(const std::string& path);

struct CommandSpec {
  std::string_view name;
  Runs runs;
  // Stores false into the cancel flag when the call is accepted, and reports progress.
  bool clears_cancel;
  std::vector<ArgSpec> args;  // read in this order
  CommandBody body;           // empty while the command is not built into this program
  // Answered instead of E_INTERNO when the worker delivers no result.
  std::optional<Json> when_no_result;
  // Worker commands with a preparation set this instead of `body`.
  CommandPrepare prepare = nullptr;
  // Answers a call whose path argument names no file (CommandArgs::unusable_path), in
  // place of running anything; required for commands with path arguments, unless the
  // body itself tells such paths apart (inspect_paths).
  MissingPathAnswer missing_path = nullptr;
};

class Dispatcher {
 public:
  Dispatcher(std::span<const CommandSpec> table, CommandContext& context, BlockingPool& pool);

  // False for a name the table does not hold (compared whole and case-sensitively); the
  // caller answers that call itself. Otherwise true, with the call answered through
  // `respond`: an unreadable argument, a path argument that names no file (with the
  // command's missing-path answer), or a failed preparation, at once; an in-place
  // command before returning; a worker command later from its pool thread, after the
  // cancel flag was cleared (for the commands that clear it) here, before the body could
  // start. A preparation runs here, before the flag is touched. A worker that ends without
  // a result (its job was dropped, or it threw) answers "E_INTERNO" U+0001 and the reason.
  // Called on the main thread.
  bool dispatch_command(std::string_view name, const Json& args, Responder respond);

 private:
  const CommandSpec* find(std::string_view name) const;
  // Runs the command's preparation; a throw becomes E_INTERNO like a worker's.
  std::expected<PreparedWork, std::string> prepare(const CommandSpec& spec,
                                                   const CommandArgs& args);

  std::span<const CommandSpec> table_;
  CommandContext& context_;
  BlockingPool& pool_;
};

// The answer to a name the dispatcher does not know.
std::string unknown_command_error(std::string_view name);

}  // namespace morvek::app
