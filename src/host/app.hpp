#pragma once
// The application handle that commands and services receive: windows by label, events to
// every window, folders, package information, the main-thread hand-off and the registry of
// shared services. host/gtk implements it on GTK; host/fake in memory for tests.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/paths.hpp"
#include "host/services.hpp"
#include "host/version.hpp"

namespace host {

struct PackageInfo {
  std::string product_name = "Scrivlet";
  std::string version = kVersion;
  std::string identifier = "com.scrivlet.app";
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual bool is_visible() const = 0;
  // Called on the main thread when the user asks to close the window; return true to keep it
  // open (the handler decides what to do instead).
  virtual void on_close_requested(std::function<bool()> handler) = 0;
};

class App {
 public:
  virtual ~App() = default;

  virtual const PackageInfo& package_info() const = 0;
  virtual const Paths& paths() const = 0;

  // nullptr when no window of that label exists. Only touch windows on the main thread.
  virtual Window* window(std::string_view label) = 0;

  // Sends a named event with a JSON payload to every window. Callable from any thread.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Runs `work` on the main thread soon; returns at once. Callable from any thread.
  virtual void run_on_main(std::function<void()> work) = 0;
  virtual bool is_main_thread() const = 0;

  // Ends the event loop and the process with `code`.
  virtual void exit(int code) = 0;
  // Starts the program again and ends this process; never returns.
  [[noreturn]] virtual void restart() = 0;

  // Shared services, looked up by type (the commands' arguments come from here).
  virtual ServiceRegistry& services() = 0;
};

}  // namespace host
