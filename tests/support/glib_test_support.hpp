#pragma once
// Helpers for tests of GLib-based hosts: a thread that runs its own main context (as the
// program's main thread runs GTK's), and a private D-Bus session bus.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gio/gio.h>

namespace sni_test {

class LoopThread {
 public:
  LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<void> running;
    thread_ = std::thread([this, &running] {
      g_main_context_push_thread_default(context_);
      // Reported from inside the loop, when the context is surely owned by this thread.
      GSource* idle = g_idle_source_new();
      g_source_set_callback(
          idle, +[](gpointer p) -> gboolean {
            static_cast<std::promise<void>*>(p)->set_value();
            return G_SOURCE_REMOVE;
          },
          &running, nullptr);
      g_source_attach(idle, context_);
      g_source_unref(idle);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    running.get_future().wait();
  }
  ~LoopThread() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::thread::id id() const { return thread_.get_id(); }

  // Runs `work` in the loop's thread and waits for it.
  template <class F>
  auto run(F work) -> decltype(work()) {
    using R = decltype(work());
    std::packaged_task<R()> task(std::move(work));
    auto result = task.get_future();
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle, +[](gpointer p) -> gboolean {
          (*static_cast<std::packaged_task<R()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        &task, nullptr);
    g_source_attach(idle, context_);
    g_source_unref(idle);
    return result.get();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// Polls `done` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace sni_test
