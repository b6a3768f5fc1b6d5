/*
 * Keeps windows, emitted events and an exit code in memory, and runs handed-off work on a thread
 * that the app owns. run_on_main queues the work, main_loop takes it off one item at a time, and
 * drain_main waits for the queue to run out. One mutex guards all of the app's changing state and
 * one condition variable announces changes to the queue and flags, while each window locks a mutex
 * of its own.
 */
#include "host/fake/fake_app.hpp"

#include <stdexcept>

namespace host::fake {

std::expected<void, std::string> FakeWindow::show() {
  std::lock_guard lock(mutex_);
  visible_ = true;
  return {};
}
std::expected<void, std::string> FakeWindow::hide() {
  std::lock_guard lock(mutex_);
  visible_ = false;
  return {};
}
std::expected<void, std::string> FakeWindow::set_focus() {
  std::lock_guard lock(mutex_);
  ++focus_count_;
  return {};
}
bool FakeWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
int FakeWindow::focus_count() const {
  std::lock_guard lock(mutex_);
  return focus_count_;
}
void FakeWindow::on_close_requested(std::function<bool()> handler) {
  std::lock_guard lock(mutex_);
  close_handler_ = std::move(handler);
}
bool FakeWindow::request_close() {
  // The handler is copied out and called without the lock, so it may call show() or is_visible()
  // on this same window without deadlocking. Its true means "keep the window open".
  std::function<bool()> handler;
  {
    std::lock_guard lock(mutex_);
    handler = close_handler_;
  }
  if (handler && handler()) return false;
  std::lock_guard lock(mutex_);
  visible_ = false;
  return true;
}

FakeApp::FakeApp(PathsConfig paths, PackageInfo info)
    : info_(std::move(info)), paths_(std::move(paths)), main_thread_([this] { main_loop(); }) {}

FakeApp::~FakeApp() {
  {
    // Clearing paused_ lets a stalled queue run: main_loop returns only once the queue is empty,
    // so work still waiting is run before the join.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    paused_ = false;
  }
  cv_.notify_all();
  main_thread_.join();
}

Window* FakeApp::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

FakeWindow& FakeApp::add_window(std::string label, bool visible) {
  std::lock_guard lock(mutex_);
  auto w = std::make_unique<FakeWindow>(label, visible);
  auto& ref = *w;
  // A label already in use gets the new window and the old one is destroyed, which ends references
  // returned for it earlier.
  windows_[label] = std::move(w);
  return ref;
}

void FakeApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeApp::run_on_main(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(work));
  }
  cv_.notify_all();
}

bool FakeApp::is_main_thread() const { return std::this_thread::get_id() == main_thread_.get_id(); }

void FakeApp::main_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || (!paused_ && !main_queue_.empty()); });
    if (main_queue_.empty() || paused_) {
      if (stopping_) return;
      continue;
    }
    auto work = std::move(main_queue_.front());
    main_queue_.pop_front();
    // Counts the item that has left the queue but not finished; without it drain_main would take
    // an empty queue for finished work. The lock is dropped around the call so the work can itself
    // post or emit.
    ++in_flight_;
    lock.unlock();
    work();
    lock.lock();
    --in_flight_;
    cv_.notify_all();
  }
}

void FakeApp::drain_main() {
  std::unique_lock lock(mutex_);
  // A pause also ends the wait, with work possibly still queued. A hand-off must not call this,
  // since in_flight_ counts the caller itself.
  cv_.wait(lock, [this] { return (main_queue_.empty() && in_flight_ == 0) || paused_; });
}

void FakeApp::pause_main(bool paused) {
  {
    std::lock_guard lock(mutex_);
    paused_ = paused;
  }
  cv_.notify_all();
}

void FakeApp::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void FakeApp::restart() { throw std::runtime_error("restart requested"); }

}  // namespace host::fake
