#pragma once
// The desktop host on GTK 3 + WebKitGTK 4.1: windows by label holding one webview each, pages
// served from the embedded asset table under our own scheme, the page bridge (commands go to
// the command table, host operations pass the window's capability check), events to every
// window, and the main-thread hand-off. Construct and use on the thread that ran gtk_init.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "host/app.hpp"
#include "host/assets/asset_table.hpp"
#include "host/config/app_config.hpp"
#include "ipc/command_table.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace host::gtk {

class GtkApp;

// A window the user cannot resize, pinned at `width` x `height` logical pixels, and back.
void set_fixed_size(GtkWidget* window, int width, int height);
void set_free_size(GtkWidget* window);
bool has_fixed_size(GtkWidget* window);

// Extra look of a window beyond its configuration (the recording panel needs these).
struct WindowStyle {
  bool keep_above = false;
  bool accept_focus = true;
  bool skip_taskbar = false;
  bool transparent_view = false;  // webview draws no background of its own
  bool related_to_main = true;    // share the main view's web process
};

class HostWindow final : public host::Window {
 public:
  HostWindow(GtkApp& app, std::string label, GtkWidget* window, WebKitWebView* view);
  ~HostWindow() override;
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  const std::string& label() const override { return label_; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> set_focus() override;
  bool is_visible() const override;
  void on_close_requested(std::function<bool()> handler) override;

  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  friend class GtkApp;
  // true: a handler kept the window open.
  bool close_requested();

  GtkApp& app_;
  std::string label_;
  GtkWidget* window_;
  WebKitWebView* view_;
  std::function<bool()> close_handler_;
  std::map<std::string, std::vector<int64_t>, std::less<>> listeners_;  // event -> subscription ids
  int64_t next_listener_id_ = 1;
  std::string bridge_token_;  // known to this window's bridge script only
};

class GtkApp final : public host::App {
 public:
  using PageSource = std::function<std::optional<host::assets::Served>(std::string_view path, bool fragment)>;

  struct Options {
    bool automation = false;        // let WebKitWebDriver drive the main window
    std::vector<std::string> argv;  // for restart()
    PageSource pages;               // empty: the embedded asset table
  };

  GtkApp(host::config::AppConfig config, const ipc::CommandTable& commands, Options options);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  const PackageInfo& package_info() const override { return config_.package; }
  const Paths& paths() const override { return paths_; }
  Window* window(std::string_view label) override { return find(label); }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void run_on_main(std::function<void()> work) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void exit(int code) override;
  [[noreturn]] void restart() override;
  ServiceRegistry& services() override { return services_; }

  // Creates every window of the configuration and loads its page.
  common::Status create_config_windows();
  // Adds a window at run time (e.g. the recording panel). Fails when the label is taken.
  common::Result<HostWindow*> add_window(const host::config::WindowConfig& config, const WindowStyle& style);
  HostWindow* find(std::string_view label);

  // Runs the main loop until exit(); returns the exit code.
  int run();

  // Called on the main thread with each event no page took: none listens for it (say, a page
  // whose web process died, until it is back and listening again), or no page that subscribed
  // ran a handler for it (its process died with the event in flight, or its handler is not set
  // up yet). Lets the program act on events it cannot afford to lose.
  using UndeliveredHandler = std::function<void(const std::string& event, const std::string& payload_json)>;
  void on_undelivered(UndeliveredHandler handler) { undelivered_ = std::move(handler); }
  // Called on the main thread with each event before any page gets it; true keeps it from the pages.
  using EventClaim = std::function<bool(const std::string& event)>;
  void claim_events(EventClaim claim) { claim_ = std::move(claim); }

  const host::config::AppConfig& config() const { return config_; }

 private:
  friend class HostWindow;
  struct Callbacks;

  WebKitWebContext* web_context();
  void register_page_scheme();
  void handle_message(HostWindow& window, const std::string& text, std::function<void(std::string)> reply);
  // Runs one granted host operation; `respond` is called exactly once, on the main thread.
  void host_operation(HostWindow& window, const std::string& op, const ipc::Json& args,
                      std::function<void(ipc::Reply)> respond);
  void deliver(const std::string& event, const std::string& payload_json);
  void window_destroyed(HostWindow& window);

  host::config::AppConfig config_;
  const ipc::CommandTable& commands_;
  Options options_;
  Paths paths_;
  ServiceRegistry services_;
  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<HostWindow>, std::less<>> windows_;
  std::vector<std::string> config_labels_;
  int exit_code_ = 0;
  bool quitting_ = false;
  UndeliveredHandler undelivered_;
  EventClaim claim_;
};

}  // namespace host::gtk
