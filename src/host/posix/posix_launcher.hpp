#pragma once
// Companion processes on POSIX: fork and exec with pipes, one reader thread per process that
// turns its output into lines and reports its end.
//
// A companion must not outlive the program (llama-server would keep port 8080 and gigabytes
// of memory): each child runs in a process group of its own with a parent-death signal, so a
// crash of the program ends it too, and stop_all()/the destructor end the groups. The parent
// death signal follows the *thread* that spawned the child, so spawn from a thread that lives
// as long as the program (the main thread).
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "host/launcher.hpp"

namespace host::posix {

class PosixLauncher : public Launcher {
 public:
  // `executable_dir`: where shipped executables are looked up, or the reason it is unknown.
  explicit PosixLauncher(std::expected<std::filesystem::path, std::string> executable_dir);
  ~PosixLauncher() override;  // stop_all(), then waits for the reader threads
  PosixLauncher(const PosixLauncher&) = delete;
  PosixLauncher& operator=(const PosixLauncher&) = delete;

  std::expected<Command, LaunchError> sidecar(std::string_view name) override;
  std::expected<Spawned, LaunchError> spawn(const Command& command) override;
  void stop_all() override;

 private:
  struct Child;
  void read_until_exit(std::shared_ptr<Child> child);

  std::expected<std::filesystem::path, std::string> executable_dir_;
  std::mutex mutex_;
  std::condition_variable exited_;
  std::vector<std::shared_ptr<Child>> children_;
  std::vector<std::thread> readers_;
};

}  // namespace host::posix
