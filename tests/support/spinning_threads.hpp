#pragma once
// Threads that spin until destroyed, as other programs keeping the cores busy: for tests and
// benchmarks that must hold on a loaded machine.
#include <atomic>
#include <thread>
#include <vector>

namespace testing_support {

class SpinningThreads {
 public:
  explicit SpinningThreads(unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        volatile unsigned long sink = 0;
        while (!stop_.load(std::memory_order_relaxed)) sink = sink + 1;
      });
  }
  ~SpinningThreads() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace testing_support
