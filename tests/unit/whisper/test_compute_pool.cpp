#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>

#include "whisper/kernels/thread_pool.hpp"

namespace whisper {
namespace {

// Every task of every job runs exactly once, and no two tasks share a thread index at the same time
// (callers keep per-thread scratch by that index), whatever the pool size and job sizes.
TEST(ThreadPool, RunsEachTaskOnceWithExclusiveThreadIndices) {
  for (int threads : {1, 2, 3, 8, 13}) {
    SCOPED_TRACE(threads);
    kernels::ThreadPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    std::mt19937 rng(threads);
    std::vector<std::atomic<int>> busy(static_cast<size_t>(threads));
    for (int job = 0; job < 300; ++job) {
      const int tasks = int(rng() % 40);
      std::vector<std::atomic<int>> runs(static_cast<size_t>(tasks));
      std::atomic<bool> clash{false};
      pool.run(tasks, [&](int task, int thread) {
        if (thread < 0 || thread >= threads || busy[size_t(thread)].fetch_add(1) != 0) clash = true;
        runs[size_t(task)].fetch_add(1);
        if (task % 7 == 0) std::this_thread::yield();
        if (thread >= 0 && thread < threads) busy[size_t(thread)].fetch_sub(1);
      });
      ASSERT_FALSE(clash.load()) << "job " << job;
      for (int t = 0; t < tasks; ++t) ASSERT_EQ(runs[size_t(t)].load(), 1) << "job " << job << " task " << t;
    }
  }
}

}  // namespace
}  // namespace whisper
