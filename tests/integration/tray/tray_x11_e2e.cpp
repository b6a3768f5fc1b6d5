// On a real X server: Ctrl+V reaches a focused window, with held modifiers released first;
// the tray falls back to a GtkStatusIcon where no StatusNotifier watcher runs.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "host/sni/sni_tray_host.hpp"
#include "host/xtest/xtest_paster.hpp"

// Xlib defines macros such as None and True: include it after everything else.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;

struct KeyRecord {
  int type;  // KeyPress or KeyRelease
  unsigned keycode;
  unsigned state;
};

// A plain Xlib window holding the keyboard focus, recording the keys it receives.
class FocusedWindow {
 public:
  FocusedWindow() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    do XWindowEvent(display_, window_, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~FocusedWindow() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() const { return display_; }

  unsigned code(KeySym sym) const { return XKeysymToKeycode(display_, sym); }

  void press(unsigned keycode, bool down) {
    XTestFakeKeyEvent(display_, keycode, down, CurrentTime);
    XSync(display_, False);
  }

  // The keys received once there are `count` (or what came within 5 s), and any that follow
  // within 100 ms.
  std::vector<KeyRecord> keys(size_t count) {
    std::vector<KeyRecord> keys;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        keys.push_back({event.type, event.xkey.keycode, event.xkey.state});
        if (keys.size() == count) deadline = std::min(deadline, std::chrono::steady_clock::now() + 100ms);
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, 50);
    }
    return keys;
  }

  void drain() {
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }

 private:
  Display* display_;
  Window window_ = 0;
};

TEST(XTestPaste, CtrlVArrivesAfterHeldModifiersAreReleased) {
  FocusedWindow target;
  ASSERT_NE(target.display(), nullptr);
  const unsigned control = target.code(XK_Control_L);
  const unsigned v = target.code(XK_v);
  host::xtest::XTestPaster paster;

  struct Held {
    const char* name;
    KeySym sym;
  };
  for (auto [name, sym] : {Held{"nothing", NoSymbol}, Held{"Shift_L", XK_Shift_L}, Held{"Super_L", XK_Super_L},
                           Held{"Alt_R", XK_Alt_R}, Held{"Control_L", XK_Control_L},
                           Held{"ISO_Level3_Shift", XK_ISO_Level3_Shift}}) {
    SCOPED_TRACE(name);
    unsigned held = sym == NoSymbol ? 0 : target.code(sym);
    if (sym != NoSymbol && held == 0) continue;  // not in this server's keyboard map
    if (held) target.press(held, true);
    target.drain();

    std::vector<KeyRecord> expected;
    if (held) expected.push_back({KeyRelease, held, 0});
    expected.push_back({KeyPress, control, 0});
    expected.push_back({KeyPress, v, ControlMask});
    expected.push_back({KeyRelease, v, ControlMask});
    expected.push_back({KeyRelease, control, ControlMask});

    ASSERT_TRUE(paster.press_paste().has_value());
    auto keys = target.keys(expected.size());
    ASSERT_EQ(keys.size(), expected.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(keys[i].type, expected[i].type) << i;
      EXPECT_EQ(keys[i].keycode, expected[i].keycode) << i;
      if (i > 0) {  // no held modifier left
        EXPECT_EQ(keys[i].state & ~(LockMask | Mod2Mask), expected[i].state) << i;
      }
    }
    char down[32];
    XQueryKeymap(target.display(), down);
    EXPECT_FALSE((down[control / 8] >> (control % 8)) & 1);
    if (held) {
      EXPECT_FALSE((down[held / 8] >> (held % 8)) & 1);
    }
  }
}

TEST(XTestPaste, UnreachableDisplayIsAnError) {
  auto sent = host::xtest::XTestPaster(":54321").press_paste();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "cannot open display \":54321\"");
}

host::TraySetup tray_spec() {
  host::TraySetup setup;
  setup.id = "main";
  setup.icon = {1, 1, {1, 2, 3, 255}};
  setup.menu = {{"quit", "Quit", true}};
  return setup;
}

// Runs GTK's default context here until `pending` is ready: this thread is the main thread.
template <class T>
T wait_iterating(std::future<T>& pending) {
  while (pending.wait_for(0s) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  return pending.get();
}

TEST(StatusIconFallback, UsedWhenNoWatcherOwnsTheName) {
  GTestDBus* bus = nullptr;
  std::vector<std::string> addresses = {"unix:path=/nonexistent/bus"};  // no session bus at all
  if (g_find_program_in_path("dbus-daemon")) {
    bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    addresses.push_back(g_test_dbus_get_bus_address(bus));  // a bus without a watcher
  }
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    host::sni::SniTrayHost host({.bus_address = address});
    auto tray = host.build(tray_spec());
    ASSERT_TRUE(tray.has_value()) << tray.error();
    EXPECT_EQ(host.backend("main"), host::sni::TrayBackend::status_icon);

    auto from_worker = std::async(std::launch::async, [&] { return (*tray)->set_icon({2, 2, std::vector<uint8_t>(16, 9)}); });
    EXPECT_TRUE(wait_iterating(from_worker).has_value());
    EXPECT_TRUE((*tray)->set_menu_on_left_click(false).has_value());
  }
  if (bus) {
    g_test_dbus_down(bus);
    g_object_unref(bus);
  }
}

// A private Xvfb, so nothing is typed into a real desktop and no display number is raced for.
pid_t start_private_x_server() {
  char* xvfb = g_find_program_in_path("Xvfb");
  if (!xvfb) return -1;
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execl(xvfb, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  g_free(xvfb);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (pid < 0 || number.empty()) return -1;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t server = start_private_x_server();
  const char* display = std::getenv("DISPLAY");
  if (server < 0 && (!display || !*display)) {
    std::puts("no Xvfb and no DISPLAY: the tray and paste tests are skipped");
    return 77;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::puts("GTK cannot open the display: the tray and paste tests are skipped");
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  return status;
}
