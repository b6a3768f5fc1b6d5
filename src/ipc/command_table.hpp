#pragma once
// The table that routes every page invocation to its command body. Quick commands run on
// the dispatching thread; task commands run on the task runtime. Every invocation is
// answered exactly once (except a body that ends the process).
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"
#include "host/app.hpp"
#include "ipc/json_read.hpp"
#include "ipc/task_runtime.hpp"
#include "ipc/turns.hpp"

namespace ipc {

using Reply = std::expected<Json, std::string>;  // value, or the error string the page receives

struct Invocation {
  std::string command;
  Json args = Json::object();
  bool bytes_payload = false;  // the call carried raw bytes instead of an argument object
  std::string window_label;
  std::function<void(Reply)> respond;  // called exactly once, from any thread
  std::shared_ptr<TurnQueue::Turn> turn;  // set at dispatch for tasks of an ordered group
};

// What one command body sees of its invocation: arguments by key, services by type, the app.
class Call {
 public:
  Call(const Invocation& invocation, host::App& app) : inv_(invocation), app_(app) {}

  const std::string& command() const { return inv_.command; }
  const std::string& window_label() const { return inv_.window_label; }
  // This invocation's place in its ordered group (nullptr for commands outside a group).
  TurnQueue::Turn* turn() const { return inv_.turn.get(); }
  host::App& app() const { return app_; }

  // A field of the argument object, read strictly as T; errors carry the table's exact text.
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const {
    auto raw = field(key);
    if (!raw) return std::unexpected(raw.error());
    auto value = read_json<T>(**raw);
    if (!value) return std::unexpected(invalid_args(key, value.error()));
    return value;
  }

  // A registered service by type; `key` only names it in the failure message.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> service(std::string_view key) const {
    auto found = app_.services().get<T>();
    if (!found) return std::unexpected(missing_service(key));
    return found;
  }

 private:
  std::expected<const Json*, std::string> field(std::string_view key) const;
  std::string invalid_args(std::string_view key, std::string_view cause) const;
  std::string missing_service(std::string_view key) const;

  const Invocation& inv_;
  host::App& app_;
};

using Body = std::function<Reply(Call&)>;

class CommandTable {
 public:
  enum class Kind { quick, task };

  explicit CommandTable(TaskRuntime& runtime) : runtime_(runtime) {}

  void quick(std::string name, Body body) { add(std::move(name), Kind::quick, std::move(body)); }
  void task(std::string name, Body body) { add(std::move(name), Kind::task, std::move(body)); }
  // A task that takes a ticket of `group` when dispatched (see TurnQueue).
  void task(std::string name, Body body, std::shared_ptr<TurnQueue> group) {
    add(std::move(name), Kind::task, std::move(body), std::move(group));
  }

  bool contains(std::string_view name) const { return entries_.contains(std::string(name)); }
  std::optional<Kind> kind_of(std::string_view name) const;
  size_t size() const { return entries_.size(); }

  // Takes the invocation when its name is in the table (true) and answers it, at once for a
  // quick command, from a task for a task command. Returns false, answering nothing, for an
  // unknown name: the host answers those with not_found_message().
  bool dispatch(Invocation invocation, host::App& app) const;

  static std::string not_found_message(std::string_view name);

 private:
  struct Entry {
    Kind kind;
    Body body;
    std::shared_ptr<TurnQueue> group;
  };
  void add(std::string name, Kind kind, Body body, std::shared_ptr<TurnQueue> group = nullptr);
  static void run(const Entry& entry, Invocation& invocation, host::App& app);

  TaskRuntime& runtime_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

// Same as dispatch, answering an unknown name with "Command {} not found".
void dispatch_or_reject(const CommandTable& table, Invocation invocation, host::App& app);

}  // namespace ipc
