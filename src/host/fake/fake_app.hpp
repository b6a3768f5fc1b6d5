#pragma once
// In-memory application handle for headless tests: windows that record show/hide, emitted
// events kept in order, and a main thread of its own that runs hand-offs in order.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/app.hpp"

namespace host::fake {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label, bool visible = true) : label_(std::move(label)), visible_(visible) {}
  const std::string& label() const override { return label_; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> set_focus() override;
  bool is_visible() const override;
  void on_close_requested(std::function<bool()> handler) override;

  // Simulates the user closing the window; true when it was closed (no handler kept it).
  bool request_close();
  int focus_count() const;

 private:
  std::string label_;
  mutable std::mutex mutex_;
  bool visible_;
  int focus_count_ = 0;
  std::function<bool()> close_handler_;
};

struct EmittedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class FakeApp : public App {
 public:
  explicit FakeApp(PathsConfig paths = {}, PackageInfo info = {});
  ~FakeApp() override;

  const PackageInfo& package_info() const override { return info_; }
  const Paths& paths() const override { return paths_; }
  Window* window(std::string_view label) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void run_on_main(std::function<void()> work) override;
  bool is_main_thread() const override;
  void exit(int code) override;
  [[noreturn]] void restart() override;
  ServiceRegistry& services() override { return services_; }

  FakeWindow& add_window(std::string label, bool visible = true);
  std::vector<EmittedEvent> events() const;
  std::optional<int> exit_code() const;
  // Blocks until every hand-off posted so far has run.
  void drain_main();
  // Makes the main thread stall (hand-offs queue up) until resumed.
  void pause_main(bool paused);

 private:
  void main_loop();

  PackageInfo info_;
  Paths paths_;
  ServiceRegistry services_;
  std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> main_queue_;
  bool paused_ = false;
  bool stopping_ = false;
  size_t in_flight_ = 0;
  std::vector<EmittedEvent> events_;
  std::optional<int> exit_code_;
  std::thread main_thread_;
};

}  // namespace host::fake
