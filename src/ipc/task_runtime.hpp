#pragma once
// Runs blocking tasks (HTTP, transcription, waits on the main thread) on worker threads. The
// pool grows whenever every worker is busy, so a dictation never queues behind a download.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ipc {

class TaskRuntime {
 public:
  TaskRuntime() = default;
  ~TaskRuntime();  // waits for running tasks
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task);

  // Blocks until no task is queued or running (tests).
  void wait_idle();

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  size_t idle_workers_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace ipc
