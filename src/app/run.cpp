#include "app/run.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/platform.hpp"
#include "app/setup.hpp"
#include "common/log.hpp"
#include "host/config/app_config.hpp"
#include "host/gio/launch_env.hpp"
#include "host/gtk/gtk_app.hpp"
#include "host/gtk/gtk_services.hpp"
#include "host/gtk/single_instance.hpp"
#include "ipc/command_table.hpp"
#include "ipc/task_runtime.hpp"
#include "system/tray.hpp"
#include "updater/updater.hpp"

namespace app {

namespace {

constexpr size_t kConfigStackSize = 8 * 1024 * 1024;

[[noreturn]] void fail(int status, const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(nullptr);
  std::_Exit(status);
}

// The configuration is large enough to be built on a thread with a roomy stack of its own.
host::config::AppConfig build_config() {
  struct Job {
    std::optional<std::expected<host::config::AppConfig, std::string>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, +[](void* data) -> void* {
    pthread_setname_np(pthread_self(), "app-config");
    static_cast<Job*>(data)->result = host::config::build_app_config();
    return nullptr;
  }, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail(101, fmt::format("failed to spawn a thread with an 8 MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    fail(101, fmt::format("the generated application configuration failed during its creation: {}",
                          job.result ? job.result->error() : "no result"));
  }
  return std::move(**job.result);
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation |= std::strcmp(argv[i], "--automation") == 0;

  host::config::AppConfig config = build_config();

  bool display_open = false;
  {
    host::gio::GtkGlProbeOff no_gl_probe;
    display_open = gtk_init_check(&argc, &argv);
  }
  if (!display_open) fail(101, "error while running the application: cannot open the display");

  // A second start shows the running copy's window instead. A copy driven by WebDriver is a
  // test's own: it claims the name when free but never hands itself over.
  static host::gtk::SingleInstance instance(config.package.identifier, !automation);
  if (instance.role() == host::gtk::SingleInstance::Role::forwarded) {
    std::printf("%s is already running: its window is shown\n", config.package.product_name.c_str());
    std::fflush(nullptr);
    std::_Exit(0);
  }

  // Both live until the process ends: no clean-up runs at the end.
  static ipc::TaskRuntime runtime;
  static ipc::CommandTable table(runtime);
  register_commands(table);

  auto* desktop = new host::gtk::GtkApp(std::move(config), table, {.automation = automation, .argv = std::move(args), .pages = {}});
  if (auto created = desktop->create_config_windows(); !created) {
    fail(101, fmt::format("error while running the application: {}", created.error()));
  }
  // The platform services come before the setup step, which builds the panel, tray and listener on them.
  host::gtk::register_gtk_services(*desktop);
  register_platform_services(*desktop);
  desktop->services().manage(
      std::make_shared<updater::UpdaterSettings>(updater::UpdaterSettings::from_config(desktop->config().updater)));
  if (auto ready = setup(*desktop); !ready) {
    fail(1, fmt::format("Failed to setup app: error encountered during setup hook: {}", ready.error()));
  }
  if (instance.role() == host::gtk::SingleInstance::Role::unchecked) {
    common::logger("app_lib")->warn("Running without the one-instance check: {}", instance.problem());
  }
  instance.on_activate([desktop] {
    common::logger("app_lib")->info("Started again: showing the main window");
    sys::show_main_window(*desktop);
  });
  int code = desktop->run();
  // Services, tasks and the companion server are dropped with the process, unwaited.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace app
