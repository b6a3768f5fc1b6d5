#include "app/run.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <csignal>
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
#include "host/version.hpp"
#include "host/desktop_routes.hpp"
#include "hotkey/listener.hpp"
#include "hotkey/signals.hpp"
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

constexpr const char* kDictationUsage = "usage: scrivlet --dictation start|stop|toggle";

constexpr const char* kUsage =
    "Usage: scrivlet [OPTION]\n"
    "Push-to-talk dictation: hold the hotkey, speak, and the text is pasted where you type.\n"
    "Without options the program starts, or shows the window of the copy already running.\n"
    "\n"
    "Options:\n"
    "  --dictation start|stop|toggle  start, stop or toggle the running copy's recording\n"
    "                                 (bind it to a desktop keyboard shortcut)\n"
    "  -h, --help                     show this help and exit\n"
    "  -V, --version                  show the version and exit\n";

// What the command line asks for. `--automation` lets WebKitWebDriver drive the main window (tests
// only, so it stays out of the usage text); GTK's own options are left for gtk_init_check.
struct CommandLine {
  bool help = false;
  bool version = false;
  bool automation = false;
  bool dictation_given = false;
  const char* dictation = nullptr;
  std::string unknown;  // the first argument nobody understands
};

bool is_gtk_option(const char* arg, bool& takes_value) {
  static constexpr const char* kWithValue[] = {"--display", "--class", "--name", "--gdk-debug", "--gdk-no-debug",
                                               "--gtk-module", "--gtk-debug", "--gtk-no-debug"};
  takes_value = false;
  if (std::strcmp(arg, "--g-fatal-warnings") == 0) return true;
  for (const char* option : kWithValue) {
    const size_t n = std::strlen(option);
    if (std::strncmp(arg, option, n) != 0) continue;
    if (arg[n] == '\0') return takes_value = true;
    if (arg[n] == '=') return true;
  }
  return false;
}

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    bool takes_value = false;
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      line.help = true;
    } else if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0) {
      line.version = true;
    } else if (std::strcmp(arg, "--automation") == 0) {
      line.automation = true;
    } else if (std::strcmp(arg, "--dictation") == 0) {
      line.dictation_given = true;
      line.dictation = i + 1 < argc ? argv[++i] : nullptr;
    } else if (std::strncmp(arg, "--dictation=", 12) == 0) {
      line.dictation_given = true;
      line.dictation = arg + 12;
    } else if (is_gtk_option(arg, takes_value)) {
      if (takes_value) ++i;
    } else if (line.unknown.empty()) {
      line.unknown = arg;
    }
  }
  return line;
}

[[noreturn]] void print_and_exit(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(nullptr);
  std::_Exit(0);
}

// `--dictation WORD`: sent to the running copy, which starts, stops or toggles the recording as
// its hotkey would; this process ends without opening anything. Desktops bind it to a shortcut.
[[noreturn]] void send_dictation(const std::string& identifier, const std::string& product, const char* word) {
  if (!word || (std::strcmp(word, "start") != 0 && std::strcmp(word, "stop") != 0 && std::strcmp(word, "toggle") != 0))
    fail(2, kDictationUsage);
  if (auto sent = host::gtk::SingleInstance::send_dictation(identifier, word); !sent) {
    fail(1, fmt::format("{} --dictation {}: {}", product, word,
                        sent.error() == "not running" ? product + " is not running: start it first" : sent.error()));
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

void on_dictation_word(host::App& app, const std::string& word) {
  auto hotkey = app.services().get<hotkey::DictationHotkey>();
  if (!hotkey) return;
  const auto signal = word == "start"  ? host::HotkeySignal::press
                      : word == "stop" ? host::HotkeySignal::release
                                       : host::HotkeySignal::toggle;
  hotkey->signal(signal, hotkey::SignalSource::command_line);
}

// A key press or release reaches the recording through the main page's hotkey bridge. While
// that page cannot relay it (its web process died and the page is loading again) the program
// runs the command itself: above all a release must not be lost, or the recording runs on.
void relay_hotkey_without_page(host::gtk::GtkApp& desktop, const ipc::CommandTable& table) {
  // Logs "🎹 {why}: running {command} directly" and runs it as the page would have.
  auto run_directly = [&desktop, &table](const std::string& why, const char* command) {
    auto log = common::logger("app_lib");
    log->warn("🎹 {}: running {} directly", why, command);
    ipc::Invocation invocation;
    invocation.command = command;
    invocation.window_label = "main";
    invocation.respond = [log, command](ipc::Reply reply) {
      if (!reply) log->error("🔴 {} failed: {}", command, reply.error());
    };
    ipc::dispatch_or_reject(table, std::move(invocation), desktop);
  };
  // A recording started here is stopped here too: the page that comes back knows nothing of it,
  // and a freshly loaded page can be slow to answer. Main thread only.
  auto started_here = std::make_shared<bool>(false);
  desktop.on_undelivered([run_directly, started_here](const std::string& event, const std::string&) {
    const bool start = event == hotkey::kStartRecordingEvent;
    if (!start && event != hotkey::kStopRecordingEvent) return;
    *started_here = start;
    run_directly("No page took " + event, start ? "start_hotkey_recording" : "stop_hotkey_recording");
  });
  desktop.claim_events([run_directly, started_here](const std::string& event) {
    if (event == hotkey::kStartRecordingEvent) *started_here = false;
    if (event != hotkey::kStopRecordingEvent || !*started_here) return false;
    *started_here = false;
    run_directly("The recording was started without a page", "stop_hotkey_recording");
    return true;
  });
}

// Quitting through a signal (the session ending, a kill) still removes what the desktop routes
// added to the desktop.
void quit_on_signals(host::gtk::GtkApp* desktop) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal, +[](gpointer data) -> gboolean {
      static_cast<host::gtk::GtkApp*>(data)->exit(0);
      return G_SOURCE_REMOVE;
    }, desktop);
  }
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const CommandLine line = parse_command_line(argc, argv);
  // Help, version and mistakes are answered before anything starts: no display is needed for them.
  if (line.help) print_and_exit(kUsage);
  if (!line.unknown.empty()) {
    fail(2, fmt::format("scrivlet: unknown {} '{}'\n{}", line.unknown.starts_with('-') ? "option" : "argument",
                        line.unknown, kUsage));
  }
  const bool automation = line.automation;

  host::config::AppConfig config = build_config();
  if (line.version) print_and_exit(fmt::format("{} {}\n", config.package.product_name, host::kVersion));
  if (line.dictation_given) send_dictation(config.package.identifier, config.package.product_name, line.dictation);
  const bool x11_on_wayland = host::gio::prefer_x11_windows();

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
  relay_hotkey_without_page(*desktop, table);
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
  instance.on_dictation([desktop](const std::string& word) { on_dictation_word(*desktop, word); });
  if (x11_on_wayland) common::logger("app_lib")->info("🖥️ Windows run on X11 through Xwayland (GDK_BACKEND=x11)");
  auto hotkey = desktop->services().get<hotkey::DictationHotkey>();
  auto routes = desktop->services().get<host::DesktopRoutes>();
  if (routes && !routes->hotkey_routes.empty()) quit_on_signals(desktop);
  int code = desktop->run();
  if (hotkey) hotkey->stop_routes();
  // Services, tasks and the companion server are dropped with the process, unwaited.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace app
