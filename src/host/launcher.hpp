#pragma once
// Starts companion executables shipped beside the program's own executable and delivers
// their output lines and their end, in order, on a channel. host/posix implements it.
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/debug_quote.hpp"

namespace host {

struct ProcessEvent {
  enum class Kind { stdout_line, stderr_line, error, terminated };
  Kind kind;
  std::string text;           // a line's raw bytes without its line end, or the error text
  std::optional<int> code;    // terminated: the exit code, when it exited
  std::optional<int> signal;  // terminated: the signal that ended it
};

// The receiving end of one process's events. Closed after the last event.
class ProcessEvents {
 public:
  // Blocks for the next event; nullopt once the channel is closed and drained.
  std::optional<ProcessEvent> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    auto event = std::move(queue_.front());
    queue_.pop_front();
    return event;
  }

  void push(ProcessEvent event) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(event));
    }
    ready_.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ProcessEvent> queue_;
  bool closed_ = false;
};

struct LaunchError {
  std::string message;  // "No such file or directory (os error 2)"
  int os_error = 0;     // errno, 0 when the failure is not the system's

  // Readable form with the details, for log lines.
  std::string debug() const {
    return "LaunchError { message: " + common::debug_quote(message) + ", os_error: " + std::to_string(os_error) + " }";
  }
};

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Variables set for the process on top of the program's own environment.
  std::vector<std::pair<std::string, std::string>> env;
};

struct Spawned {
  int pid = 0;
  std::shared_ptr<ProcessEvents> events;
};

class Launcher {
 public:
  virtual ~Launcher() = default;

  // A command for the executable `name` in the folder of the program's own executable.
  virtual std::expected<Command, LaunchError> sidecar(std::string_view name) = 0;

  // Starts the command with the program's environment and working folder; standard input,
  // output and error are pipes held by the launcher. The process is stopped when the
  // program ends or when stop_all() is called.
  virtual std::expected<Spawned, LaunchError> spawn(const Command& command) = 0;

  // Ends every process started here that still runs (terminate, then kill after a grace
  // period). Call before the program replaces itself (restart), which would not end them.
  virtual void stop_all() = 0;
};

}  // namespace host
