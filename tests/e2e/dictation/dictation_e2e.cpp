// Holds the dictation hotkey over a focused test window while the program records a private
// PulseAudio server's virtual microphone (a tone played at real speed), then waits for the
// program to paste (Ctrl+V) into that window. With --chained a second dictation starts while
// the first is still on its way: the second recording must keep its whole hold, nothing may be
// pasted while its keys are down, and both texts must land, in order, once they are released. The server's default source is a speaker's
// monitor, so the program must find the microphone itself. With --no-microphone the server has
// only the speaker: the program must record nothing and paste nothing. With --kill-web-process
// the pages' web process is killed first (as a crash or the out-of-memory killer would): the
// program must bring its pages back, and the dictation must work as before. With
// --kill-web-process-while-recording it is killed while the keys are held and the keys are
// released at once, and with --kill-web-process-at-press it is killed just before the press:
// the press and release still reach the recording, its text is pasted, and the page comes back.
// With --pipewire the same dictation runs on a private PipeWire server (with its PulseAudio
// protocol server and session manager) in place of PulseAudio's daemon. With --quick, under a
// window manager, dictations come in pairs, the second begun 0.3 s, then 1 s, after the first
// release: every text lands, in order, and the window never loses the focus.
// Exit codes: 0 passed, 1 failed, 77 skipped (no display, no sound server, no model fixture).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program_run.hpp"
#include "tests/support/sound_servers.hpp"
#include "tests/support/x_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::read_all;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "FAIL: %s\n", why.c_str());
  return 1;
}

// A plain focused window that records what key presses reach it.
struct TargetWindow {
  Display* dpy = nullptr;
  Window win = 0;
  bool lost_focus = false;  // seen while waiting for pastes

  bool open() {
    dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    int screen = DefaultScreen(dpy);
    win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 50, 50, 300, 200, 0, 0, WhitePixel(dpy, screen));
    XStoreName(dpy, win, "dictation target");
    XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | ExposureMask | StructureNotifyMask | FocusChangeMask);
    XMapRaised(dpy, win);
    XEvent e;
    do XNextEvent(dpy, &e);
    while (e.type != MapNotify);
    focus();
    return true;
  }
  void focus() {
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    XSync(dpy, False);
  }
  bool focused() {
    Window w;
    int revert;
    XGetInputFocus(dpy, &w, &revert);
    return w == win;
  }
  void key(KeySym sym, bool press) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), press ? True : False, CurrentTime);
    XSync(dpy, False);
  }
  // True once a 'v' press with Control held arrives.
  bool paste_arrived(Clock::duration timeout) {
    KeyCode v = XKeysymToKeycode(dpy, XK_v);
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == KeyPress && e.xkey.keycode == v && (e.xkey.state & ControlMask)) return true;
        // Another window took the focus (grabs of the window manager's key bindings aside).
        if (e.type == FocusOut && e.xfocus.mode == NotifyNormal && e.xfocus.detail != NotifyInferior) lost_focus = true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits for the next Ctrl+V and then reads the clipboard, as an application pasting does.
  std::optional<std::string> paste_text(Clock::duration timeout) {
    if (!paste_arrived(timeout)) return std::nullopt;
    Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom property = XInternAtom(dpy, "DICTATION_TARGET_PASTE", False);
    XConvertSelection(dpy, clipboard, utf8, property, win, CurrentTime);
    XFlush(dpy);
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      XEvent e;
      if (!XCheckTypedWindowEvent(dpy, win, SelectionNotify, &e)) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (e.xselection.property == 0) return std::nullopt;
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      std::string text;
      if (XGetWindowProperty(dpy, win, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                             &data) == Success && data) {
        text.assign(reinterpret_cast<char*>(data), count);
      }
      if (data) XFree(data);
      return text;
    }
    return std::nullopt;
  }
  ~TargetWindow() {
    if (dpy) XCloseDisplay(dpy);
  }
};

// The program's WebKit web processes: its children named so.
std::vector<pid_t> web_processes(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_all(entry.path() / "stat");
    // pid (comm) state ppid ...
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm.rfind("WebKitWebProces", 0) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Seconds of audio in the stop's "Captured N samples (S s at ...)" line, or -1.
double captured_seconds(const std::string& log) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(R"(Captured \d+ samples \(([0-9.]+)s at)"))) return -1;
  return std::stod(m[1]);
}

// The numbers of every line matching `pattern` (one group), in order.
std::vector<double> all_numbers(const std::string& log, const std::string& pattern) {
  std::vector<double> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(std::stod((*it)[1]));
  return out;
}

// The second dictation starts as soon as the first one's recording has ended, and is held well
// past the first one's transcription: the first paste finds the hotkey held.
int chained_dictations(testing_support::ProgramRun& run, TargetWindow& target) {
  auto wait_count = [&run](const std::string& text, size_t n, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (count_of(run.log_text(), text) < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  auto press = [&] {
    target.key(XK_Super_R, true);
    target.key(XK_Alt_L, true);
  };
  auto release = [&] {
    target.key(XK_Alt_L, false);
    target.key(XK_Super_R, false);
  };
  const std::string started = "Native audio recording started", stopped = "🟠 Recording flag set to false";
  press();
  if (!wait_count(started, 1, 20s)) return fail("the first recording did not start");
  std::this_thread::sleep_for(1500ms);
  release();
  if (!wait_count(stopped, 1, 20s)) return fail("the first recording did not stop");

  const std::string waiting = "⏳ The hotkey is held for a new recording: the paste waits for its release";
  press();
  const auto pressed = Clock::now();
  if (!wait_count(started, 2, 20s)) return fail("the second recording did not start");
  const auto recording = Clock::now();
  // Held for at least 6 s, and 2.5 s past the moment the first paste was ready (a paste that
  // gave up waiting after 2 s would show), however long a busy machine takes to get there.
  // Nothing may end the second recording or paste while its keys are down.
  std::optional<Clock::time_point> paste_ready;
  while (Clock::now() - pressed < 60s) {
    if (target.paste_arrived(100ms)) return fail("a paste went out while the hotkey was held:\n" + run.log_text());
    if (count_of(run.log_text(), stopped) != 1) return fail("the second recording was cut short:\n" + run.log_text());
    if (!paste_ready && run.log_text().find(waiting) != std::string::npos) paste_ready = Clock::now();
    if (paste_ready && Clock::now() - pressed >= 6s && Clock::now() - *paste_ready >= 2500ms) break;
  }
  if (!target.focused()) return fail("the recording panel took the keyboard focus");
  release();
  const double held = std::chrono::duration<double>(Clock::now() - pressed).count();
  if (!wait_count(stopped, 2, 20s)) return fail("the second recording did not stop");
  const double recorded = std::chrono::duration<double>(Clock::now() - recording).count();

  std::vector<std::string> pasted;
  for (int i = 0; i < 2; ++i) {
    auto text = target.paste_text(90s);
    if (!text) return fail("paste " + std::to_string(i + 1) + " did not arrive:\n" + run.log_text());
    pasted.push_back(*text);
  }
  if (!wait_count("✓ Paste completed", 2, 10s)) return fail("the stops did not report both pastes");
  const std::string log = run.log_text();
  if (!paste_ready)
    return fail("the first paste never met the held hotkey (the case was not exercised):\n" + log);
  const auto captured = all_numbers(log, R"(Captured \d+ samples \(([0-9.]+)s at)");
  const auto transcribed = all_numbers(log, R"(Transcription completed: (\d+) chars)");
  if (captured.size() != 2 || transcribed.size() != 2) return fail("expected two dictations in the log:\n" + log);
  std::printf("second hold %.3f s, its recording %.3f s, captured %.2f s; pasted %zu then %zu bytes\n", held,
              recorded, captured[1], pasted[0].size(), pasted[1].size());
  if (captured[1] < recorded - 0.1) return fail("the second recording lost audio:\n" + log);
  // What each paste delivered is what the program put on the clipboard for it, in order.
  const auto written = all_numbers(log, R"(📋 Writing to clipboard: (\d+) chars)");
  if (written.size() != 2) return fail("expected two clipboard writes in the log:\n" + log);
  for (size_t i = 0; i < 2; ++i) {
    if (pasted[i].empty() || double(pasted[i].size()) != written[i])
      return fail("paste " + std::to_string(i + 1) + " is not the text written for it:\n" + log);
  }
  // The first dictation, transcribed while the second was held and waiting since, goes out first:
  // its clipboard write comes before the second dictation's transcript exists.
  const size_t first_write = log.find("📋 Writing to clipboard");
  size_t second_transcript = log.find("Transcription completed: ");
  if (second_transcript != std::string::npos) second_transcript = log.find("Transcription completed: ", second_transcript + 1);
  if (!(log.find(waiting) < first_write && first_write < second_transcript))
    return fail("the first dictation's text did not go out first:\n" + log);
  std::puts("chained dictations: the second kept its hold, both texts pasted in order");
  return 0;
}

// Dictations in pairs under a window manager: the second begins 0.3 s after the first release
// (while the first is being transcribed; its paste then waits for the second release) and 1 s
// after (the first text just pasted). Each text lands where it was dictated, in order.
int quick_dictations(testing_support::ProgramRun& run, TargetWindow& target) {
  std::vector<std::string> pasted;
  // Waits `duration` while reading each paste as it arrives, as an application would: later the
  // clipboard already holds the next dictation.
  auto watch = [&](Clock::duration duration) {
    const auto until = Clock::now() + duration;
    while (Clock::now() < until)
      if (auto text = target.paste_text(20ms)) pasted.push_back(*text);
  };
  auto hold = [&] {
    target.key(XK_Super_R, true);
    target.key(XK_Alt_L, true);
    watch(1200ms);
    target.key(XK_Alt_L, false);
    target.key(XK_Super_R, false);
  };
  size_t dictations = 0;
  for (auto gap : {300ms, 1000ms}) {
    hold();
    watch(gap);
    hold();
    dictations += 2;
    const auto deadline = Clock::now() + 90s;
    while (pasted.size() < dictations && Clock::now() < deadline) watch(100ms);
    if (pasted.size() < dictations) return fail("not every dictation was pasted:\n" + run.log_text());
    watch(300ms);
  }
  const std::string log = run.log_text();
  const auto written = all_numbers(log, R"(📋 Writing to clipboard: (\d+) chars)");
  if (pasted.size() != dictations || written.size() != dictations)
    return fail(std::to_string(pasted.size()) + " pastes, " + std::to_string(written.size()) + " clipboard writes for " +
                std::to_string(dictations) + " dictations:\n" + log);
  for (size_t i = 0; i < dictations; ++i)
    if (pasted[i].empty() || double(pasted[i].size()) != written[i])
      return fail("paste " + std::to_string(i + 1) + " is not the text written for it:\n" + log);
  if (target.lost_focus || !target.focused()) return fail("the target window lost the focus:\n" + log);
  std::printf("%zu dictations in pairs 0.3 s and 1 s apart: every text pasted, in order; the focus stayed\n", dictations);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return fail("usage: e2e_dictation_runner PROGRAM MODEL [--no-microphone | --kill-web-process | "
                "--kill-web-process-while-recording | --kill-web-process-at-press | --chained | --pipewire | --quick]");
  const fs::path program = argv[1], model = argv[2];
  const std::string mode = argc > 3 ? argv[3] : "";
  const bool microphone = mode != "--no-microphone";
  if (!testing_support::can_run_program_with(model)) return 77;
  // A loud tone at a rate that needs resampling.
  const testing_support::SoundServerOptions sound_options{.microphone = microphone, .default_is_monitor = true, .rate = 48000};
  const bool pipewire = mode == "--pipewire";
  auto sound = testing_support::start_sound_server(
      pipewire ? testing_support::SoundServerKind::pipewire : testing_support::SoundServerKind::pulseaudio, sound_options);
  if (!sound->ready()) {
    std::printf("no %s server could be started: skipped\n", sound->name());
    return 77;
  }

  testing_support::ProgramRun run("dictation-e2e");
  fs::copy_file(model, run.models() / "ggml-base.bin", fs::copy_options::overwrite_existing);
  const fs::path log = run.log();
  auto wait_for_log = [&run](const std::string& text, std::chrono::seconds timeout, Clock::duration poll = 100ms) {
    return run.wait_for_log(text, timeout, poll);
  };
  // A window manager, as on a desktop: it decides who gets the focus when the panel shows.
  pid_t window_manager = 0;
  if (mode == "--quick") {
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy && !testing_support::has_window_manager(dpy) && ::access("/usr/bin/xfwm4", X_OK) == 0) {
      window_manager = testing_support::ProgramRun::spawn("/usr/bin/xfwm4", {"--compositor=off", "--sm-client-disable"},
                                                          run.environment());
      for (int i = 0; i < 100 && !testing_support::has_window_manager(dpy); ++i) std::this_thread::sleep_for(50ms);
    }
    if (dpy) XCloseDisplay(dpy);
  }
  struct EndWindowManager {
    pid_t pid;
    ~EndWindowManager() {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  } end_window_manager{window_manager};
  if (!run.start(program.string())) return fail("cannot start the program");

  int result = [&]() -> int {
    if (!wait_for_log("Hotkey listener started", 60s)) return fail("the program did not start its hotkey listener");
    // The settings page asks for the hotkey once its scripts, the hotkey bridge among them, run.
    if (!wait_for_log("get_hotkey_description command called", 60s)) return fail("the main page did not load");
    std::this_thread::sleep_for(500ms);
    // Kills the pages' web process; `back` then waits until the main page has loaded again.
    size_t loads = 0, killed = 0;
    auto kill_web_process = [&]() -> bool {
      const auto victims = web_processes(run.pid());
      loads = count_of(read_all(log), "get_hotkey_description command called");
      for (pid_t victim : victims) kill(victim, SIGKILL);
      killed = victims.size();
      return !victims.empty();
    };
    auto back = [&]() -> int {
      if (!wait_for_log("ended (crashed); reloading its page", 20s)) return fail("the page's end went unnoticed:\n" + read_all(log));
      const auto deadline = Clock::now() + 60s;
      while (count_of(read_all(log), "get_hotkey_description command called") <= loads) {
        if (Clock::now() > deadline) return fail("the main page did not come back:\n" + read_all(log));
        std::this_thread::sleep_for(100ms);
      }
      std::printf("killed %zu web process(es); the main page came back\n", killed);
      return 0;
    };
    const bool kill_while_recording = mode == "--kill-web-process-while-recording";
    if (mode == "--kill-web-process" || mode == "--kill-web-process-at-press") {
      if (!kill_web_process()) return fail("the program has no web process to kill");
      if (mode == "--kill-web-process") {
        if (int failed = back()) return failed;
        std::this_thread::sleep_for(500ms);
      }
    }

    TargetWindow target;
    if (!target.open()) return fail("cannot open the test window");
    if (mode == "--chained") return chained_dictations(run, target);
    if (mode == "--quick") return quick_dictations(run, target);
    const auto hold = 1500ms;
    auto pressed = Clock::now();
    target.key(XK_Super_R, true);
    target.key(XK_Alt_L, true);
    if (!microphone) {
      if (!wait_for_log("🔴 No input device available", 20s)) return fail("no missing-device line:\n" + read_all(log));
      std::this_thread::sleep_until(pressed + hold);
      target.key(XK_Alt_L, false);
      target.key(XK_Super_R, false);
      // The start failed with the reason, so the stop finds nothing recording.
      if (!wait_for_log("ℹ️ No recording in progress, nothing to transcribe", 20s)) return fail("the stop did not end quietly:\n" + read_all(log));
      if (target.paste_arrived(2s)) return fail("something was pasted without a microphone");
      std::puts("no microphone: nothing recorded, nothing pasted");
      return 0;
    }
    // Watched closely: what was captured must cover the time from the stream's start to the stop.
    // (The key events reach the start and stop commands through the page, which adds its own delay.)
    if (!wait_for_log("Native audio recording started", 20s, 2ms)) return fail("recording did not start");
    auto recording = Clock::now();
    std::this_thread::sleep_until(pressed + hold);
    if (kill_while_recording && !kill_web_process()) return fail("the program has no web process to kill");
    if (!target.focused()) return fail("the recording panel took the keyboard focus");
    target.key(XK_Alt_L, false);
    target.key(XK_Super_R, false);
    double held = std::chrono::duration<double>(Clock::now() - pressed).count();
    if (!wait_for_log("🟠 Recording flag set to false", 20s, 2ms)) return fail("the stop did not come");
    double recorded = std::chrono::duration<double>(Clock::now() - recording).count();

    if (!target.paste_arrived(90s)) return fail("no Ctrl+V reached the focused window:\n" + read_all(log));
    if (!wait_for_log("✓ Paste completed", 10s)) return fail("the stop did not report the paste");
    if (killed > 0) {
      if (int failed = back()) return failed;
      // Which way the keys took while the page was gone (a diagnosis, either way is right).
      std::istringstream lines(read_all(log));
      for (std::string line; std::getline(lines, line);)
        if (line.find("No page took") != std::string::npos)
          std::printf("%s\n", line.c_str());
    }
    std::string text = read_all(log);
    for (const char* line : {"🟢 Using input device: Test_Microphone", "🎤 Speech detected",
                             "🔄 Resampling 48000Hz → 16kHz", "✓ Clipboard verified on attempt",
                             "🟣 ✓ Recording overlay hidden", "🔵 ✓ Tray icon updated successfully to: tray-icon.png"}) {
      if (text.find(line) == std::string::npos) return fail(std::string("missing log line: ") + line);
    }
    double captured = captured_seconds(text);
    std::printf("keys held %.3f s, recording from its start to the stop %.3f s, captured %.2f s\n", held, recorded,
                captured);
    // Seen through a log file on a busy machine, the start can only look later and the stop is
    // prompt: nothing recorded may be missing. The stop reaches the program through the page, so
    // the recording may run a little past the keys' release, never far. On PipeWire a new stream
    // hears the microphone only once the session manager has linked the two (25 ms quiet, up to
    // 150 ms on a busy machine), so more may be missing there.
    const double may_miss = pipewire ? 0.25 : 0.1;
    if (captured < recorded - may_miss) return fail("the recording lost audio:\n" + text);
    if (captured > held + 0.5) return fail("the recording ran on after the release:\n" + text);
    // With its page alive the keys take the usual way, through the page.
    if (killed == 0 && text.find("No page took") != std::string::npos) return fail("the keys bypassed a live page:\n" + text);
    std::puts("dictation pasted into the focused window");
    // The program keeps its sound server connection between recordings; quitting ends it.
    auto connections = [] { return testing_support::SoundServer::clients_named("Scrivlet"); };
    if (connections() == 0) return fail("the program holds no sound server connection after a recording");
    run.stop();
    if (connections() != 0) return fail("the program's sound server connection outlived it");
    return 0;
  }();

  return result;
}
