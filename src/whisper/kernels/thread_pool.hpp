// The engine's one pool of worker threads. The calling thread takes part in every job. Between jobs the
// workers spin briefly (a decoder step issues dozens of small jobs) and then sleep; nothing else in the
// engine runs threads of its own while they spin (BLAS is used single-threaded from inside jobs).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace whisper::kernels {

class ThreadPool {
 public:
  explicit ThreadPool(int threads);  // total threads, caller included
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return int(workers_.size()) + 1; }

  // Runs fn(task, thread) for task in [0, tasks); thread is in [0, threads()). Tasks are handed out
  // one at a time, so uneven tasks balance out. Returns when all are done.
  template <class F>
  void run(int tasks, F&& fn) {
    if (tasks <= 0) return;
    if (workers_.empty() || tasks == 1) {
      for (int t = 0; t < tasks; ++t) fn(t, 0);
      return;
    }
    run_erased(tasks, &fn, [](void* ctx, int task, int thread) { (*static_cast<F*>(ctx))(task, thread); });
  }

 private:
  using Trampoline = void (*)(void*, int, int);
  void run_erased(int tasks, void* ctx, Trampoline call);
  void worker_loop(int index);
  void work(int thread);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<int> next_task_{0};
  std::atomic<int> running_{0};
  std::atomic<bool> stop_{false};
  int tasks_ = 0;
  void* ctx_ = nullptr;
  Trampoline call_ = nullptr;
};

}  // namespace whisper::kernels
