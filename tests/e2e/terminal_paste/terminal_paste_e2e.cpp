// A whole dictation into a real terminal emulator: the program runs with a small random-weight
// model, a private PulseAudio server's real-time microphone and a window manager; the hotkey is
// held through XTest over the focused terminal, whose shell copies every byte it receives into a
// file. What arrives must be exactly the dictated text the clipboard holds: no ^V, nothing lost.
// With --chained a second dictation is held while the first one waits to paste: nothing may
// reach the terminal while the keys are down, then both texts must arrive, in order.
// Exit codes: 0 passed, 1 failed, 77 skipped (no display, terminal, PulseAudio or model fixture).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>

#include "tests/support/x_screen.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/pulse_server.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::ProgramRun;
using testing_support::read_all;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "FAIL: %s\n", why.c_str());
  return 1;
}

bool on_path(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The process owning `name` on the session bus; 0 when none does.
pid_t bus_name_owner(const std::string& name) {
  const std::string command = "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                              "org.freedesktop.DBus.GetConnectionUnixProcessID string:" + name + " 2>/dev/null";
  std::string reply;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) reply.append(buf, n);
    pclose(p);
  }
  std::smatch m;
  return std::regex_search(reply, m, std::regex(R"(uint32 (\d+))")) ? pid_t(std::stol(m[1])) : 0;
}

// The Xfce terminal and window manager start the settings daemon xfconfd on the session bus; the
// test ends it with them (when it started it), or it would report losing its bus after the suite.
void end_started_daemon(const std::string& bus_name, bool was_running) {
  const pid_t pid = was_running ? 0 : bus_name_owner(bus_name);
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 300 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
}

struct X {
  Display* dpy = XOpenDisplay(nullptr);
  ~X() {
    if (dpy) XCloseDisplay(dpy);
  }

  // The mapped window whose WM_CLASS instance is `instance`, searched below the root.
  Window find(const std::string& instance, Window from = 0) {
    if (from == 0) from = DefaultRootWindow(dpy);
    XClassHint hint{};
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(dpy, from, &attributes) && attributes.map_state == IsViewable &&
        XGetClassHint(dpy, from, &hint)) {
      bool match = hint.res_name && instance == hint.res_name;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (match) return from;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, from, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = find(instance, children[i]);
    if (children) XFree(children);
    return found;
  }

  bool has_window_manager() { return testing_support::has_window_manager(dpy); }

  void focus(Window w) {
    XRaiseWindow(dpy, w);
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
  }

  // True when the focus is on `w` or inside it.
  bool focused(Window w) {
    Window f;
    int revert;
    XGetInputFocus(dpy, &f, &revert);
    while (f != 0 && f != PointerRoot) {
      if (f == w) return true;
      Window root, parent, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, f, &root, &parent, &children, &n)) return false;
      if (children) XFree(children);
      if (parent == root) {
        // A window manager's frame holds the terminal below it.
        return f == w || find_child(f, w);
      }
      f = parent;
    }
    return false;
  }
  bool find_child(Window from, Window target) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, from, &root, &parent, &children, &n)) return false;
    bool found = false;
    for (unsigned i = 0; i < n && !found; ++i) found = children[i] == target || find_child(children[i], target);
    if (children) XFree(children);
    return found;
  }

  void key(KeySym sym, bool press) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), press ? True : False, CurrentTime);
    XSync(dpy, False);
  }

  // The text a selection ("CLIPBOARD", "PRIMARY") offers, as UTF-8; nullopt when nobody owns it.
  std::optional<std::string> selection_text(const char* name) {
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    Atom selection = XInternAtom(dpy, name, False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom property = XInternAtom(dpy, "E2E_SELECTION", False);
    XConvertSelection(dpy, selection, utf8, property, w, CurrentTime);
    XFlush(dpy);
    std::optional<std::string> text;
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      XEvent e;
      if (XCheckTypedWindowEvent(dpy, w, SelectionNotify, &e)) {
        if (e.xselection.property != 0) {
          Atom type;
          int format;
          unsigned long count, after;
          unsigned char* data = nullptr;
          if (XGetWindowProperty(dpy, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                                 &data) == Success &&
              data) {
            text = std::string(reinterpret_cast<char*>(data), count);
          }
          if (data) XFree(data);
        }
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    XDestroyWindow(dpy, w);
    return text;
  }
};

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The second dictation is pressed as soon as the first recording has stopped and held for at
// least 6 s and 2.5 s past the moment the first paste was ready (a paste that gave up waiting
// after 2 s would show). Returns the failure, or "" when both texts arrived in order.
std::string chained_dictations(X& x, ProgramRun& run, const fs::path& out, const std::string& terminal) {
  const std::string stopped = "🟠 Recording flag set to false";
  const std::string waiting = "⏳ The hotkey is held for a new recording: the paste waits for its release";
  x.key(XK_Super_R, true);
  x.key(XK_Alt_L, true);
  if (!run.wait_for_log("Native audio recording started", 20s, 10ms)) return "the first recording did not start";
  std::this_thread::sleep_for(1500ms);
  x.key(XK_Alt_L, false);
  x.key(XK_Super_R, false);
  if (!run.wait_for_log(stopped, 20s, 10ms)) return "the first recording did not stop";
  x.key(XK_Super_R, true);
  x.key(XK_Alt_L, true);
  const auto pressed = Clock::now();
  std::optional<Clock::time_point> paste_ready;
  while (Clock::now() - pressed < 60s) {
    std::this_thread::sleep_for(50ms);
    const std::string log = run.log_text();
    if (!read_all(out).empty()) return "text reached " + terminal + " while the hotkey was held:\n" + log;
    if (count_of(log, stopped) != 1) return "the second recording was cut short:\n" + log;
    if (!paste_ready && log.find(waiting) != std::string::npos) paste_ready = Clock::now();
    if (paste_ready && Clock::now() - pressed >= 6s && Clock::now() - *paste_ready >= 2500ms) break;
  }
  x.key(XK_Alt_L, false);
  x.key(XK_Super_R, false);
  const double held = std::chrono::duration<double>(Clock::now() - pressed).count();
  if (!paste_ready) return "the first paste never met the held hotkey:\n" + run.log_text();
  const auto deadline = Clock::now() + 90s;
  while (count_of(run.log_text(), "✓ Paste completed") < 2) {
    if (Clock::now() > deadline) return "the two pastes did not complete:\n" + run.log_text();
    std::this_thread::sleep_for(100ms);
  }
  // The clipboard now holds the second text; the first text's length is in the log.
  auto second = x.selection_text("CLIPBOARD");
  if (!second || second->empty()) return "the clipboard holds no dictated text";
  std::smatch m;
  const std::string log = run.log_text();
  if (!std::regex_search(log, m, std::regex(R"(📋 Writing to clipboard: (\d+) chars)"))) return "no clipboard write logged";
  const size_t first_size = std::stoul(m[1]);
  std::string received;
  for (auto until = Clock::now() + 10s; Clock::now() < until && received.size() < first_size + second->size();) {
    std::this_thread::sleep_for(100ms);
    received = read_all(out);
  }
  std::this_thread::sleep_for(300ms);  // anything past the texts would show now
  received = read_all(out);
  std::printf("second hold %.2f s; %s received %zu bytes: %zu then %zu\n",
              held, terminal.c_str(), received.size(),
              first_size, second->size());
  if (received.find('\x16') != std::string::npos) return terminal + " received ^V instead of the text";
  if (received.size() != first_size + second->size() || !received.ends_with(*second))
    return terminal + " did not receive the first text, then the second:\n" + received;
  return "";
}

std::vector<std::string> terminal_command(const std::string& terminal, const fs::path& out) {
  // Raw, unechoed: every byte the terminal sends goes to the file as it comes.
  std::string shell = "stty -icanon -echo; exec cat > '" + out.string() + "'";
  if (terminal == "xfce4-terminal") return {"--disable-server", "-x", "sh", "-c", shell};
  return {"-e", "sh", "-c", shell};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: terminal_paste_e2e PROGRAM MODEL TERMINAL [--chained]");
  const std::string program = argv[1], model = argv[2], terminal = argv[3];
  const bool chained = argc > 4 && std::string(argv[4]) == "--chained";
  if (!testing_support::can_run_program_with(model)) return 77;
  if (!on_path(terminal)) {
    std::printf("%s is not installed: skipped\n", terminal.c_str());
    return 77;
  }
  X x;
  if (!x.dpy) return fail("cannot open the display");
  // Windows come and go under us (a terminal's start-up windows): a failed request is not fatal.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });

  ProgramRun run("terminal-paste-e2e");
  const bool xfconf_was_running = bus_name_owner("org.xfce.Xfconf") > 0;
  // A window manager, as on a desktop: it decides focus and frames the terminal.
  pid_t wm = 0;
  if (!x.has_window_manager() && on_path("xfwm4")) {
    wm = ProgramRun::spawn("xfwm4", {"--compositor=off", "--sm-client-disable"}, run.environment());
    for (int i = 0; i < 100 && !x.has_window_manager(); ++i) std::this_thread::sleep_for(50ms);
  }
  testing_support::PulseServer pulse({.rate = 48000});
  if (!pulse.ready()) {
    std::puts("no PulseAudio server could be started: skipped");
    return 77;
  }
  fs::copy_file(model, run.models() / "ggml-base.bin", fs::copy_options::overwrite_existing);
  const fs::path out = run.home() / "received";
  pid_t term = 0;

  int result = [&]() -> int {
    if (!run.start(program)) return fail("cannot start the program");
    if (!run.wait_for_log("Hotkey listener started", 60s)) return fail("the program did not start its hotkey listener");
    if (!run.wait_for_log("get_hotkey_description command called", 60s)) return fail("the main page did not load");

    term = ProgramRun::spawn(terminal, terminal_command(terminal, out), run.environment());
    if (term <= 0) return fail("cannot start " + terminal);
    const std::string instance = terminal == "xfce4-terminal" ? "xfce4-terminal" : "xterm";
    Window window = 0;
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline && (!window || !fs::exists(out));) {
      std::this_thread::sleep_for(100ms);
      if (!window) window = x.find(instance);
    }
    if (!window || !fs::exists(out)) return fail(terminal + " did not open its window and shell");
    std::this_thread::sleep_for(500ms);
    x.focus(window);
    if (!x.focused(window)) return fail(terminal + " does not hold the keyboard focus");
    if (chained) {
      const std::string why = chained_dictations(x, run, out, terminal);
      if (!why.empty()) return fail(why);
      std::printf("%s received both dictations in order\n", terminal.c_str());
      return 0;
    }

    x.key(XK_Super_R, true);
    x.key(XK_Alt_L, true);
    if (!run.wait_for_log("Native audio recording started", 20s, 10ms)) return fail("recording did not start");
    std::this_thread::sleep_for(1500ms);
    x.key(XK_Alt_L, false);
    x.key(XK_Super_R, false);
    if (!run.wait_for_log("✓ Paste completed", 90s)) return fail("no paste:\n" + run.log_text());

    auto clipboard = x.selection_text("CLIPBOARD");
    if (!clipboard || clipboard->empty()) return fail("the clipboard holds no dictated text");
    std::string received;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && received.size() < clipboard->size();) {
      std::this_thread::sleep_for(100ms);
      received = read_all(out);
    }
    std::this_thread::sleep_for(300ms);  // anything past the text would show now
    received = read_all(out);
    std::printf("dictated %zu bytes; %s received %zu bytes\n", clipboard->size(), terminal.c_str(), received.size());
    if (received.find('\x16') != std::string::npos) return fail(terminal + " received ^V instead of the text");
    if (received != *clipboard) {
      return fail(terminal + " received \"" + received + "\", the clipboard holds \"" + *clipboard + "\"");
    }
    if (terminal == "xterm") {
      auto primary = x.selection_text("PRIMARY");
      if (primary != clipboard) return fail("PRIMARY does not hold the dictated text");
    }
    std::printf("%s received exactly the dictated text\n", terminal.c_str());
    return 0;
  }();

  run.stop();
  for (pid_t pid : {term, wm}) {
    if (pid <= 0) continue;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  end_started_daemon("org.xfce.Xfconf", xfconf_was_running);
  return result;
}
