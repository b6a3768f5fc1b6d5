#include "whisper/kernels/thread_pool.hpp"

#include <immintrin.h>

#include <sched.h>

#include <chrono>

namespace whisper::kernels {
namespace {
// How long an idle worker polls for the next job before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(1000);
}

ThreadPool::ThreadPool(int threads) {
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  for (auto& w : workers_) w.join();
}

void ThreadPool::work(int thread) {
  for (;;) {
    const int t = next_task_.fetch_add(1, std::memory_order_relaxed);
    if (t >= tasks_) break;
    call_(ctx_, t, thread);
  }
}

void ThreadPool::run_erased(int tasks, void* ctx, Trampoline call) {
  tasks_ = tasks;
  ctx_ = ctx;
  call_ = call;
  next_task_.store(0, std::memory_order_relaxed);
  running_.store(int(workers_.size()), std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    generation_.fetch_add(1, std::memory_order_release);
  }
  if (sleepers_.load(std::memory_order_acquire) > 0) wake_.notify_all();
  work(0);
  // On a busy machine a worker may be off its core; yield instead of spinning against it.
  for (int polls = 0; running_.load(std::memory_order_acquire) != 0; ++polls) {
    if (polls < 4096) _mm_pause();
    else sched_yield();
  }
}

void ThreadPool::worker_loop(int index) {
  uint64_t seen = 0;
  for (;;) {
    auto deadline = std::chrono::steady_clock::now() + kSpin;
    int polls = 0;
    while (generation_.load(std::memory_order_acquire) == seen) {
      if (++polls < 4096) _mm_pause();
      else sched_yield();
      if (polls % 256 == 0 && std::chrono::steady_clock::now() > deadline) {
        std::unique_lock lock(mutex_);
        sleepers_.fetch_add(1, std::memory_order_acq_rel);
        wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
        sleepers_.fetch_sub(1, std::memory_order_acq_rel);
        break;
      }
    }
    seen = generation_.load(std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire)) return;
    work(index);
    running_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace whisper::kernels
