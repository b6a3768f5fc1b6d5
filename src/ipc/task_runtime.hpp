#pragma once
// Runs blocking tasks (HTTP, transcription, waits on the main thread) on worker threads. The
// pool grows whenever every worker is busy, up to a generous bound, so a dictation does not
// queue behind a download or a long clean-up; past the bound tasks wait their turn. Workers
// that stay idle end. A task that cannot be scheduled is refused, never lost silently.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace ipc {

class TaskRuntime {
 public:
  struct Limits {
    size_t max_workers = 64;
    size_t max_waiting = 4096;  // queued behind busy workers
    std::chrono::milliseconds idle_timeout{30000};
  };

  TaskRuntime() : TaskRuntime(Limits{}) {}
  explicit TaskRuntime(Limits limits) : limits_(limits) {}
  ~TaskRuntime();  // runs what is queued, then waits for the workers
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues `task`; an error text when it cannot be scheduled (too many tasks waiting, or no
  // worker exists and none can be started).
  common::Status spawn(std::function<void()> task);

  // Blocks until no task is queued or running (tests).
  void wait_idle();
  // Worker threads alive now (tests).
  size_t worker_count();

 private:
  void worker();
  bool start_worker_locked();
  void join_retired_locked();

  const Limits limits_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::unordered_map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> retired_;  // ended workers not joined yet
  size_t idle_workers_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace ipc
