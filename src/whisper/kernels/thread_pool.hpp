// The engine's one pool of worker threads. The calling thread takes part in every job and can finish
// it alone: a job ends when its tasks are done, not when every worker has shown up, so a worker that
// is off its core (busy machine) costs nothing. Between jobs the workers poll briefly (a decoder step
// issues dozens of small jobs) and then sleep; nothing else in the engine runs threads of its own while
// they poll (BLAS is used single-threaded from inside tasks).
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

  // Runs fn(task, thread) for task in [0, tasks); thread is in [0, threads()) and no two tasks run
  // on one thread index at once. Tasks are handed out one at a time, so uneven tasks balance out.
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
  struct Job {
    void* ctx;
    Trampoline call;
    int tasks;
    std::atomic<int> next{0};
    std::atomic<int> done{0};
  };

  void run_erased(int tasks, void* ctx, Trampoline call);
  void stop_all();
  void worker_loop(int index);
  static void work(Job& job, int thread);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<Job*> current_{nullptr};
  std::atomic<int> inside_{0};  // workers that may be looking at current_
  std::atomic<bool> stop_{false};
};

}  // namespace whisper::kernels
