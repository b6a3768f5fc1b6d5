/*
 * Registers command bodies by name and runs them for incoming invocations. Dispatch looks up the
 * entry and either runs its body on the spot or hands it to the task runtime. Both ways use the
 * same run step, which builds the Call the body reads its arguments from, turns exceptions into
 * error replies and hands the reply to the respond callback.
 */
#include "ipc/command_table.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ipc {

// The pointer refers into the invocation's own arguments and must not outlive them. A key holding
// null counts as present.
std::expected<const Json*, std::string> Call::field(std::string_view key) const {
  if (inv_.bytes_payload) {
    return std::unexpected(invalid_args(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", inv_.command, key)));
  }
  if (inv_.args.is_object()) {
    auto it = inv_.args.find(std::string(key));
    if (it != inv_.args.end()) return &*it;
  }
  return std::unexpected(invalid_args(key, fmt::format("command {} missing required key {}", inv_.command, key)));
}

std::string Call::invalid_args(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.command, cause);
}

std::string Call::missing_service(std::string_view key) const {
  return fmt::format("no service registered for key `{}` of command `{}`", key, inv_.command);
}

void CommandTable::add(std::string name, Kind kind, Body body, std::shared_ptr<TurnQueue> group) {
  if (entries_.contains(name)) throw std::logic_error("command registered twice: " + name);
  entries_.emplace(std::move(name), std::make_shared<const Entry>(Entry{kind, std::move(body), std::move(group)}));
}

std::optional<CommandTable::Kind> CommandTable::kind_of(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return std::nullopt;
  return it->second->kind;
}

std::string CommandTable::not_found_message(std::string_view name) { return fmt::format("Command {} not found", name); }

void CommandTable::run(const Entry& entry, Invocation& invocation, host::App& app) {
  Reply reply;
  try {
    Call call(invocation, app);
    reply = entry.body(call);
  } catch (const std::exception& e) {
    // Any lock the body held is poisoned by now; the caller still gets an answer.
    reply = std::unexpected(std::string(e.what()));
  } catch (...) {
    reply = std::unexpected(std::string("command failed with an unknown error"));
  }
  // Reached after an exception too, so a failing body does not block its group.
  if (invocation.turn) invocation.turn->done();
  if (invocation.respond) invocation.respond(std::move(reply));
}

bool CommandTable::dispatch(Invocation invocation, host::App& app) const {
  auto it = entries_.find(invocation.command);
  if (it == entries_.end()) return false;
  std::shared_ptr<const Entry> entry = it->second;
  if (entry->kind == Kind::quick) {
    run(*entry, invocation, app);
  } else {
    // Taken before the spawn, so turns follow dispatch order whichever task starts first.
    if (entry->group) invocation.turn = entry->group->take();
    // Shared so that respond and the turn are still reachable here when the spawn fails.
    auto shared = std::make_shared<Invocation>(std::move(invocation));
    auto scheduled = runtime_.spawn([entry, shared, &app] { run(*entry, *shared, app); });
    if (!scheduled) {
      // Answered here, and its turn given up so that later calls of its group still run.
      if (shared->turn) shared->turn->done();
      if (shared->respond)
        shared->respond(std::unexpected(fmt::format("Command {} could not be scheduled: {}", shared->command, scheduled.error())));
    }
  }
  // Also true when scheduling failed: that call was answered above, and false would make
  // dispatch_or_reject answer it again.
  return true;
}

void dispatch_or_reject(const CommandTable& table, Invocation invocation, host::App& app) {
  // Copied first: dispatch takes the invocation by value, so it is moved away even when the name
  // is unknown.
  auto respond = invocation.respond;
  std::string name = invocation.command;
  if (!table.dispatch(std::move(invocation), app) && respond) {
    respond(std::unexpected(CommandTable::not_found_message(name)));
  }
}

}  // namespace ipc
