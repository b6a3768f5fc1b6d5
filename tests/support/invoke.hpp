#pragma once
// Invokes a command by name through the table, as a page would, and waits for its answer.
#include <future>
#include <string>

#include "host/app.hpp"
#include "ipc/command_table.hpp"

namespace testing_support {

inline ipc::Reply invoke(const ipc::CommandTable& table, host::App& app, ipc::TaskRuntime& runtime,
                         const std::string& name, ipc::Json args = ipc::Json::object()) {
  std::promise<ipc::Reply> answer;
  ipc::Invocation inv{name, std::move(args), false, "main", [&](ipc::Reply r) { answer.set_value(std::move(r)); }};
  ipc::dispatch_or_reject(table, std::move(inv), app);
  auto reply = answer.get_future().get();
  runtime.wait_idle();
  return reply;
}

}  // namespace testing_support
