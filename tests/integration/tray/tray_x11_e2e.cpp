// On a real X server: Ctrl+V reaches a focused window once no modifier is held (on the XTest
// device or on the server's own keyboard device, as a real keyboard would hold it), each terminal
// emulator its own paste key; the tray falls back to a GtkStatusIcon where no StatusNotifier watcher runs.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "host/sni/sni_tray_host.hpp"
#include "host/xtest/xtest_paster.hpp"
#include "tests/support/log_capture.hpp"

// Xlib defines macros such as None and True: include it after everything else.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;

struct KeyRecord {
  int type;  // KeyPress or KeyRelease
  unsigned keycode;
  unsigned state;
};

// A plain Xlib window of the given WM_CLASS holding the keyboard focus (or a child of it holding
// it, as some toolkits do), recording the keys it receives.
class FocusedWindow {
 public:
  explicit FocusedWindow(const char* instance = "paste-target", const char* window_class = "Paste-target",
                         bool focus_child = false)
      : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(window_class)};
    XSetClassHint(display_, window_, &hint);
    Window focus = window_;
    if (focus_child) {
      focus = XCreateSimpleWindow(display_, window_, 10, 10, 50, 50, 0, 0, 0);
      XSelectInput(display_, focus, KeyPressMask | KeyReleaseMask);
      XMapWindow(display_, focus);
    }
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    do XWindowEvent(display_, window_, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display_, focus, RevertToParent, CurrentTime);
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

// The server's own keyboard device: keys held on it are held as on a real keyboard, which a fake
// release through the XTest device cannot undo.
class KeyboardDevice {
 public:
  explicit KeyboardDevice(Display* display) : display_(display) {
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(display_, &count);
    for (int i = 0; i < count && !device_; ++i) {
      if (devices[i].use == IsXExtensionKeyboard && !std::strstr(devices[i].name, "XTEST")) {
        device_ = XOpenDevice(display_, devices[i].id);
      }
    }
    if (devices) XFreeDeviceList(devices);
  }
  ~KeyboardDevice() {
    if (device_) XCloseDevice(display_, device_);
  }
  explicit operator bool() const { return device_ != nullptr; }
  void press(unsigned keycode, bool down) {
    XTestFakeDeviceKeyEvent(display_, device_, keycode, down, nullptr, 0, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
  XDevice* device_ = nullptr;
};

struct Key {
  int type;
  unsigned keycode;
  std::optional<unsigned> state;  // without the lock toggles; none: not checked
};

void expect_keys(const std::vector<KeyRecord>& got, const std::vector<Key>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].type, expected[i].type) << i;
    EXPECT_EQ(got[i].keycode, expected[i].keycode) << i;
    if (expected[i].state) {
      EXPECT_EQ(got[i].state & ~(LockMask | Mod2Mask), *expected[i].state) << i;
    }
  }
}

bool is_down(Display* display, unsigned keycode) {
  char down[32];
  XQueryKeymap(display, down);
  return (down[keycode / 8] >> (keycode % 8)) & 1;
}

TEST(XTestPaste, CtrlVArrivesAfterModifiersHeldThroughXTestAreReleased) {
  FocusedWindow target;
  ASSERT_NE(target.display(), nullptr);
  const unsigned control = target.code(XK_Control_L);
  const unsigned v = target.code(XK_v);
  // XTest's own keys are never let go by a user: the wait runs out and the paste releases them.
  host::xtest::XTestPaster paster({.modifier_wait = std::chrono::milliseconds(100)});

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

    std::vector<Key> expected;
    if (held) expected.push_back({KeyRelease, held, std::nullopt});
    expected.push_back({KeyPress, control, 0});
    expected.push_back({KeyPress, v, ControlMask});
    expected.push_back({KeyRelease, v, ControlMask});
    expected.push_back({KeyRelease, control, ControlMask});

    ASSERT_TRUE(paster.press_paste().has_value());
    expect_keys(target.keys(expected.size()), expected);
    EXPECT_FALSE(is_down(target.display(), control));
    if (held) {
      EXPECT_FALSE(is_down(target.display(), held));
    }
  }
}

TEST(XTestPaste, WaitsUntilAModifierHeldOnTheKeyboardIsLetGo) {
  FocusedWindow target;
  ASSERT_NE(target.display(), nullptr);
  KeyboardDevice keyboard(target.display());
  if (!keyboard) GTEST_SKIP() << "the X server has no keyboard device besides XTest";
  const unsigned control = target.code(XK_Control_L);
  const unsigned v = target.code(XK_v);
  const unsigned super = target.code(XK_Super_L);
  ASSERT_NE(super, 0u);

  // Let go in time: the paste follows the release, with nothing held.
  keyboard.press(super, true);
  target.drain();
  std::atomic<bool> let_go = false;
  std::thread user([&] {
    std::this_thread::sleep_for(300ms);
    Display* hand = XOpenDisplay(nullptr);
    let_go = true;
    KeyboardDevice(hand).press(super, false);
    XCloseDisplay(hand);
  });
  auto sent = host::xtest::XTestPaster().press_paste();
  bool let_go_before_paste = let_go;
  user.join();
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(let_go_before_paste);
  expect_keys(target.keys(5), {{KeyRelease, super, std::nullopt},
                               {KeyPress, control, 0},
                               {KeyPress, v, ControlMask},
                               {KeyRelease, v, ControlMask},
                               {KeyRelease, control, ControlMask}});

  // Held past the limit: the paste goes ahead and says why it may go wrong.
  keyboard.press(super, true);
  target.drain();
  testing_support::LogCapture log;
  ASSERT_TRUE(host::xtest::XTestPaster({.modifier_wait = 200ms}).press_paste().has_value());
  EXPECT_TRUE(log.contains("Modifier keys still held after 200 ms; pasting anyway"));
  keyboard.press(super, false);
}

// Keeps what it is given, as the desktop clipboard would.
class RecordingClipboard : public host::Clipboard {
 public:
  std::expected<void, std::string> write_text(const std::string& text) override {
    clipboard = text;
    return {};
  }
  std::expected<std::string, std::string> read_text() override { return clipboard; }
  std::expected<void, std::string> write_primary_text(const std::string& text) override {
    primary = text;
    return {};
  }
  std::expected<std::string, std::string> read_primary_text() override { return primary; }
  std::string clipboard, primary;
};

TEST(XTestPaste, TerminalEmulatorsGetTheirOwnPasteKeys) {
  struct Case {
    const char* instance;
    const char* window_class;
    bool focus_child;
    std::vector<KeySym> chord;  // pressed in this order, released in reverse
  };
  auto clipboard = std::make_shared<RecordingClipboard>();
  host::xtest::XTestPaster paster({.clipboard = [clipboard] { return clipboard; }});
  for (const auto& c : {Case{"kitty", "kitty", true, {XK_Control_L, XK_Shift_L, XK_v}},
                        Case{"xterm", "XTerm", true, {XK_Shift_L, XK_Insert}},
                        Case{"gedit", "Gedit", false, {XK_Control_L, XK_v}}}) {
    SCOPED_TRACE(c.instance);
    clipboard->clipboard = std::string("dictated into ") + c.instance;
    clipboard->primary.clear();
    FocusedWindow target(c.instance, c.window_class, c.focus_child);
    ASSERT_NE(target.display(), nullptr);
    auto mask_of = [](KeySym sym) -> unsigned {
      return sym == XK_Control_L ? ControlMask : sym == XK_Shift_L ? ShiftMask : 0;
    };
    std::vector<Key> expected;
    unsigned state = 0;
    for (KeySym sym : c.chord) {
      expected.push_back({KeyPress, target.code(sym), state});
      state |= mask_of(sym);
    }
    for (auto sym = c.chord.rbegin(); sym != c.chord.rend(); ++sym) {
      expected.push_back({KeyRelease, target.code(*sym), state});
      state &= ~mask_of(*sym);
    }
    target.drain();
    ASSERT_TRUE(paster.press_paste().has_value());
    expect_keys(target.keys(expected.size()), expected);
    // Only xterm pastes PRIMARY, and it must hold the same text as the clipboard.
    EXPECT_EQ(clipboard->primary, c.chord.back() == XK_Insert ? clipboard->clipboard : "");
  }

  // Without a clipboard to take the text from, xterm would paste an old selection: an error.
  FocusedWindow xterm("xterm", "XTerm");
  auto sent = host::xtest::XTestPaster().press_paste();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "no clipboard to copy into the PRIMARY selection");
}

TEST(XTestPaste, UnreachableDisplayIsAnError) {
  auto sent = host::xtest::XTestPaster({.display_name = ":54321"}).press_paste();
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
  if (g_autofree gchar* daemon = g_find_program_in_path("dbus-daemon")) {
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
