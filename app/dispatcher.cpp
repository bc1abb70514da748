#include "app/dispatcher.h"

#include <exception>
#include <memory>

#include "app/progress_events.h"

namespace morvek::app {
namespace {

// Answers a worker call once. When it is destroyed unanswered (the job was dropped before
// its body delivered a result), it answers the command's stand-in or E_INTERNO.
class WorkerReply {
 public:
  WorkerReply(Responder respond, const CommandSpec& spec)
      : respond_(std::move(respond)), spec_(spec) {}
  WorkerReply(const WorkerReply&) = delete;
  WorkerReply& operator=(const WorkerReply&) = delete;
  ~WorkerReply() {
    if (respond_) fail("la tarea terminó sin entregar un resultado");
  }

  void answer(CommandOutcome outcome) { std::exchange(respond_, nullptr)(std::move(outcome)); }

  void fail(std::string_view reason) {
    if (spec_.when_no_result) {
      answer(*spec_.when_no_result);
    } else {
      answer(std::unexpected(internal_error(reason)));
    }
  }

 private:
  Responder respond_;
  const CommandSpec& spec_;
};

CommandOutcome not_built(std::string_view name) {
  return std::unexpected(
      internal_error("la orden `" + std::string(name) + "` no está disponible en esta versión"));
}

}  // namespace

std::string unknown_command_error(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

Dispatcher::Dispatcher(std::span<const CommandSpec> table, CommandContext& context,
                       BlockingPool& pool)
    : table_(table), context_(context), pool_(pool) {}

std::expected<PreparedWork, std::string> Dispatcher::prepare(const CommandSpec& spec,
                                                            const CommandArgs& args) {
  try {
    return spec.prepare(context_, args);
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(e.what()));
  } catch (...) {
    return std::unexpected(internal_error("error desconocido"));
  }
}

const CommandSpec* Dispatcher::find(std::string_view name) const {
  for (const CommandSpec& spec : table_) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

bool Dispatcher::dispatch_command(std::string_view name, const Json& args, Responder respond) {
  const CommandSpec* spec = find(name);
  if (!spec) return false;

  auto read = read_arguments(spec->name, spec->args, args);
  if (!read) {
    respond(std::unexpected(std::move(read).error()));
    return true;
  }
  // A path cut short at a NUL would reach another file: nothing runs with it.
  if (spec->missing_path && read->unusable_path()) {
    respond(spec->missing_path(*read->unusable_path()));
    return true;
  }

  if (spec->runs == Runs::InPlace) {
    respond(spec->body ? spec->body(context_, *read) : not_built(spec->name));
    return true;
  }

  PreparedWork work;
  if (spec->prepare) {
    auto prepared = prepare(*spec, *read);
    if (!prepared) {
      respond(std::unexpected(std::move(prepared).error()));
      return true;
    }
    work = std::move(*prepared);
  } else if (spec->body) {
    work = [body = spec->body, call_args = std::move(*read)](CommandContext& context) {
      return body(context, call_args);
    };
  }

  // Cleared here, on acceptance, so a cancel the page sends right after this call is
  // never undone by a worker that starts late.
  if (spec->clears_cancel) context_.cancel.store(false);

  auto reply = std::make_shared<WorkerReply>(std::move(respond), *spec);
  pool_.submit([reply, spec, work = std::move(work), &context = context_] {
    if (!work) {
      reply->answer(not_built(spec->name));
      return;
    }
    try {
      reply->answer(work(context));
    } catch (const std::exception& e) {
      reply->fail(e.what());
    } catch (...) {
      reply->fail("error desconocido");
    }
  });
  return true;
}

}  // namespace morvek::app
