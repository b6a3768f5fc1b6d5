/*
 * Numbers tickets and enters them in pending_ under one lock, so its smallest entry is whose turn
 * it is.
 */
#include "ipc/turns.hpp"

namespace ipc {

std::shared_ptr<TurnQueue::Turn> TurnQueue::take() {
  std::lock_guard lock(mutex_);
  uint64_t ticket = next_++;
  pending_.insert(ticket);
  return std::make_shared<Turn>(shared_from_this(), ticket);
}

void TurnQueue::Turn::wait() {
  std::unique_lock lock(queue_->mutex_);
  // With 3, 4 and 5 pending, ticket 3 passes.
  queue_->changed_.wait(lock, [&] { return *queue_->pending_.begin() == ticket_; });
}

void TurnQueue::Turn::done() {
  {
    std::lock_guard lock(queue_->mutex_);
    if (done_) return;
    done_ = true;
    queue_->pending_.erase(ticket_);
  }
  queue_->changed_.notify_all();
}

}  // namespace ipc
