#include "ipc/task_runtime.hpp"

#include <system_error>

namespace ipc {

TaskRuntime::~TaskRuntime() {
  std::unordered_map<std::thread::id, std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
    retired_.clear();
  }
  wake_.notify_all();
  for (auto& [id, thread] : workers) thread.join();
}

common::Status TaskRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  join_retired_locked();
  if (stopping_) return common::fail("the task runtime is shutting down");
  // Each live worker not running a task will take one from the queue; the rest wait.
  const size_t free_workers = workers_.size() > running_ ? workers_.size() - running_ : 0;
  if (queue_.size() >= free_workers + limits_.max_waiting) return common::fail("too many tasks are waiting");
  queue_.push_back(std::move(task));
  if (idle_workers_ >= queue_.size()) {
    wake_.notify_one();
    return {};
  }
  if (workers_.size() < limits_.max_workers && !start_worker_locked() && workers_.empty()) {
    queue_.pop_back();
    return common::fail("no worker thread could be started");
  }
  return {};  // a busy worker takes it when it is free
}

bool TaskRuntime::start_worker_locked() {
  try {
    std::thread thread([this] { worker(); });
    auto id = thread.get_id();
    workers_.emplace(id, std::move(thread));
    return true;
  } catch (const std::system_error&) {
    return false;  // out of threads: the task waits for a running worker, if there is one
  }
}

void TaskRuntime::join_retired_locked() {
  for (auto id : retired_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    it->second.join();  // it has left the loop; only its return is left
    workers_.erase(it);
  }
  retired_.clear();
}

void TaskRuntime::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_workers_;
    wake_.wait_for(lock, limits_.idle_timeout, [this] { return stopping_ || !queue_.empty(); });
    --idle_workers_;
    if (queue_.empty()) {  // idle too long, or stopping with nothing left to do
      if (!stopping_) retired_.push_back(std::this_thread::get_id());
      return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

void TaskRuntime::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0 && queue_.empty(); });
}

size_t TaskRuntime::worker_count() {
  std::lock_guard lock(mutex_);
  return workers_.size() - retired_.size();
}

}  // namespace ipc
