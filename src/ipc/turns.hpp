#pragma once
// Keeps tasks of one group in the order they were dispatched, where it matters: a ticket is
// taken on the dispatching thread, and a task waits for its turn before the step that must
// not overtake an earlier one (e.g. a recording's stop must not overtake its start).
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace ipc {

class TurnQueue : public std::enable_shared_from_this<TurnQueue> {
 public:
  class Turn {
   public:
    Turn(std::shared_ptr<TurnQueue> queue, uint64_t ticket) : queue_(std::move(queue)), ticket_(ticket) {}
    ~Turn() { done(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // Blocks until every earlier ticket of the group is done.
    void wait();
    // Lets later tickets go; safe to call more than once.
    void done();

   private:
    std::shared_ptr<TurnQueue> queue_;
    uint64_t ticket_;
    bool done_ = false;
  };

  std::shared_ptr<Turn> take();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_ = 0;
  std::set<uint64_t> pending_;
};

}  // namespace ipc
