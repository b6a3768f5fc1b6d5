#include "whisper/kernels/thread_pool.hpp"

#include <immintrin.h>
#include <sched.h>

#include <chrono>

namespace whisper::kernels {
namespace {

// How long an idle worker polls for the next job before it sleeps.
constexpr auto kPoll = std::chrono::microseconds(1000);
// Polls with a pause instruction before giving the core away on each further poll.
constexpr int kPausePolls = 2048;

template <class Done>
void wait_until(Done done) {
  for (int polls = 0; !done(); ++polls) {
    if (polls < kPausePolls) _mm_pause();
    else sched_yield();
  }
}

}  // namespace

ThreadPool::ThreadPool(int threads) {
  try {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
  } catch (...) {
    stop_all();  // the threads already started must not outlive a pool that never was
    throw;
  }
}

ThreadPool::~ThreadPool() { stop_all(); }

void ThreadPool::stop_all() {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true);
    generation_.fetch_add(1);
  }
  wake_.notify_all();
  for (auto& w : workers_) w.join();
}

void ThreadPool::work(Job& job, int thread) {
  for (int t; (t = job.next.fetch_add(1, std::memory_order_relaxed)) < job.tasks;) {
    job.call(job.ctx, t, thread);
    job.done.fetch_add(1, std::memory_order_release);
  }
}

void ThreadPool::run_erased(int tasks, void* ctx, Trampoline call) {
  Job job{ctx, call, tasks};
  current_.store(&job);
  {
    std::lock_guard lock(mutex_);
    generation_.fetch_add(1);
  }
  if (sleepers_.load() > 0) wake_.notify_all();
  work(job, 0);
  wait_until([&] { return job.done.load(std::memory_order_acquire) == tasks; });
  // Retire the job; workers that picked up its address are still inside and will see no task left.
  current_.store(nullptr);
  wait_until([&] { return inside_.load() == 0; });
}

void ThreadPool::worker_loop(int index) {
  uint64_t seen = 0;
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + kPoll;
    for (int polls = 0; generation_.load(std::memory_order_acquire) == seen; ++polls) {
      if (polls < kPausePolls) _mm_pause();
      else sched_yield();
      if (polls % 256 == 255 && std::chrono::steady_clock::now() > deadline) {
        std::unique_lock lock(mutex_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, [&] { return generation_.load() != seen; });
        sleepers_.fetch_sub(1);
        break;
      }
    }
    seen = generation_.load(std::memory_order_acquire);
    if (stop_.load()) return;
    inside_.fetch_add(1);
    if (Job* job = current_.load()) work(*job, index);
    inside_.fetch_sub(1);
  }
}

}  // namespace whisper::kernels
