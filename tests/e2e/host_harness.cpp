// The desktop host with the real configuration and pages but a command table of test commands
// and its own wiring (close-to-hide on the main window, a second window as the recording panel
// would have), so the host's behaviour can be driven end to end on its own.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/config/app_config.hpp"
#include "host/gtk/gtk_app.hpp"
#include "host/gtk/gtk_services.hpp"
#include "ipc/command_table.hpp"

int main(int argc, char** argv) {
  bool automation = false;
  int exit_with = -1;  // --exit-with N: a worker thread ends the program with N once it runs
  for (int i = 1; i < argc; ++i) {
    automation |= std::strcmp(argv[i], "--automation") == 0;
    if (std::strcmp(argv[i], "--exit-with") == 0 && i + 1 < argc) exit_with = std::atoi(argv[i + 1]);
  }
  auto config = host::config::build_app_config();
  if (!config) {
    std::fprintf(stderr, "configuration: %s\n", config.error().c_str());
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) return 2;

  ipc::TaskRuntime runtime;
  ipc::CommandTable table(runtime);
  table.quick("get_app_version", [](ipc::Call& call) -> ipc::Reply { return ipc::Json(call.app().package_info().version); });
  table.quick("e2e_echo", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto text, call.arg<std::string>("text"));
    SCRIV_TRY(auto count, call.arg<int64_t>("count"));
    return ipc::Json{{"text", text}, {"count", count}, {"window", call.window_label()}};
  });
  table.quick("e2e_fail", [](ipc::Call&) -> ipc::Reply { return std::unexpected(std::string("Failed to do it: no reason")); });
  table.task("e2e_slow_echo", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto text, call.arg<std::string>("text"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ipc::Json(text);
  });
  table.task("e2e_restart", [](ipc::Call& call) -> ipc::Reply {
    call.app().restart();
    std::abort();  // restart() never returns
  });
  table.task("e2e_clipboard", [](ipc::Call& call) -> ipc::Reply {  // on a worker thread
    SCRIV_TRY(auto text, call.arg<std::string>("text"));
    auto clipboard = call.app().services().get<host::Clipboard>();
    SCRIV_TRY_VOID(clipboard->write_text(text));
    SCRIV_TRY(auto read, clipboard->read_text());
    return ipc::Json(read);
  });
  table.task("e2e_emit", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto event, call.arg<std::string>("event"));
    call.app().emit(event, ipc::Json{{"from", "task"}});
    return ipc::Json(nullptr);
  });

  host::gtk::GtkApp app(std::move(*config), table, {.automation = automation, .argv = {argv, argv + argc}, .pages = {}});
  if (auto created = app.create_config_windows(); !created) return 2;
  host::gtk::register_gtk_services(app);
  host::Window* main = app.window("main");
  main->on_close_requested([main] {
    (void)main->hide();
    return true;
  });
  host::config::WindowConfig panel{.label = "recording-overlay", .title = "Recording", .url = "recording-overlay/index.html",
                                   .width = 200, .height = 60, .min_width = 0, .min_height = 0, .center = false,
                                   .resizable = false, .closable = false,
                                   .visible = true, .focus = false, .decorations = false, .transparent = true,
                                   .always_on_top = true};
  if (!app.add_window(panel, {.keep_above = true, .accept_focus = false, .skip_taskbar = true,
                              .transparent_view = true, .related_to_main = true})) {
    return 2;
  }
  if (app.add_window(panel, {})) return 2;  // a label is taken only once
  std::thread ender;
  if (exit_with >= 0) {
    app.run_on_main([&] {
      ender = std::thread([&app, exit_with] { app.exit(exit_with); });
    });
  }
  int code = app.run();
  if (ender.joinable()) ender.join();
  return code;
}
