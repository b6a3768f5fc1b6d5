// Dictation on a headless sway: the real program runs under sway's Xwayland with WAYLAND_DISPLAY
// set, records the private PulseAudio server's real-time microphone while the hotkey is held on
// a virtual keyboard, and must paste the dictated text into the focused window.
// Modes:
//   gtk      a GTK3 window running natively on Wayland: two holds (released key first, then a
//            modifier first), a repeated press ignored, the release-to-text time printed
//   x11      the same GTK3 window as an X11 client under Xwayland: two holds, each text pasted once
//            and whole (sway hands our Wayland clipboard to X11 windows)
//   foot     the foot terminal: the text arrives through the terminal's paste keys
//   xterm    xterm under Xwayland: Shift+Insert with the dictation in PRIMARY (xterm has no
//            clipboard key), never ^V
//   xfce4-terminal  a VTE terminal running natively on Wayland: Ctrl+Shift+V
//   stale    another client takes the clipboard back at once: nothing may be pasted
//   command  `scrivlet --dictation start|stop|toggle` drives the running copy; then the program
//            is killed, and its bindings must go all the same
//   quick    dictations in a row on the native GTK3 window: the next hold begins 0.3 s, then 1 s,
//            after the last release, while the text before it is still on its way; every text
//            arrives, in order
// The GTK3 window logs its focus: the recording panel must never take it.
// Exit codes: 0 passed, 1 failed, 77 skipped (no sway, no PulseAudio, no model fixture).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/sway/sway_ipc.hpp"
#include "host/wayland/data_control_clipboard.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/sway_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::SwaySession;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "FAIL: %s\n", why.c_str());
  return 1;
}

bool on_path(const char* program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Reads one line from `fd` within `timeout`; empty on timeout or end.
std::string read_line(int fd, Clock::duration timeout) {
  std::string line;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// The virtual keyboard: one command at a time, answered once the compositor has handled it.
class Keyboard {
 public:
  Keyboard(const std::string& tool, const std::vector<std::string>& env) {
    pid_ = SwaySession::spawn({tool}, env, {}, &in_, &out_);
    ready_ = pid_ && read_line(out_, 10s) == "ready";
  }
  ~Keyboard() {
    if (in_ >= 0) ::close(in_);
    if (pid_) ::waitpid(pid_, nullptr, 0);
    if (out_ >= 0) ::close(out_);
  }
  bool ready() const { return ready_; }
  bool send(const std::string& command) {
    std::string line = command + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    return read_line(out_, 5s) == "ok";
  }

 private:
  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
  bool ready_ = false;
};

struct Child {
  pid_t pid = 0;
  void stop() {
    if (pid) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    pid = 0;
  }
  ~Child() { stop(); }
};

class Run {
 public:
  Run(std::string mode, fs::path program, fs::path model, std::string keys_tool, std::string window_tool,
      std::string keeper_tool)
      : mode_(std::move(mode)), program_(std::move(program)), model_(std::move(model)), keys_tool_(std::move(keys_tool)),
        window_tool_(std::move(window_tool)), keeper_tool_(std::move(keeper_tool)) {}

  int operator()() {
    if (!on_path("sway") || !on_path("setpriv") || !on_path("Xwayland") || (mode_ == "foot" && !on_path("foot")) ||
        (mode_ == "xterm" && !on_path("xterm")) || (mode_ == "xfce4-terminal" && !on_path("xfce4-terminal"))) {
      std::puts("sway, setpriv, Xwayland, foot or xterm not installed: skipped");
      return 77;
    }
    if (!fs::exists(model_)) {
      std::puts("speech engine fixtures not available: skipped");
      return 77;
    }
    testing_support::PulseServer pulse({.microphone = true, .default_is_monitor = false, .rate = 48000});
    if (!pulse.ready()) {
      std::puts("no PulseAudio server could be started: skipped");
      return 77;
    }
    SwaySession sway;
    if (!sway.ready()) return fail("sway did not start:\n" + sway.log());
    for (const auto& kv : sway.env()) ::putenv(strdup(kv.c_str()));  // our own clipboard reads go to this session

    home_ = fs::temp_directory_path() / ("sway-e2e-" + std::to_string(::getpid()));
    fs::create_directories(home_ / ".config/scrivlet/models");
    fs::copy_file(model_, home_ / ".config/scrivlet/models/ggml-base.bin", fs::copy_options::overwrite_existing);
    log_ = home_ / ".local/share/com.scrivlet.app/logs/scrivlet.log";
    env_ = sway.client_env(home_.string());
    int result = drive(sway);
    if (result != 0) std::fprintf(stderr, "program log:\n%s\n", SwaySession::read(log_).c_str());
    // The program removes its bindings as it quits: while sway still runs.
    target_.stop();
    program_child_.stop();
    std::error_code ec;
    fs::remove_all(home_, ec);
    return result;
  }

 private:
  bool wait_for_log(const std::string& text, Clock::duration timeout, size_t at_least = 1) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (count(SwaySession::read(log_), text) >= at_least) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  bool wait_for_focus(const std::string& app_id) {
    for (int i = 0; i < 100; ++i) {
      auto connection = host::sway::IpcConnection::open(ipc_socket_);
      if (connection && host::sway::focused_application(*connection).value_or("") == app_id) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits until the target's text differs from `before`; the time of the change, or nullopt.
  std::optional<Clock::time_point> wait_for_text(const std::string& before, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (SwaySession::read(target_text_) != before) return Clock::now();
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  int start_target(SwaySession& sway) {
    target_text_ = home_ / "target.txt";
    if (mode_ == "foot") {
      // cat writes what the terminal gives it at once: no line editing, no echo.
      std::string shell = "stty -icanon -echo; exec cat > " + target_text_.string();
      target_.pid = SwaySession::spawn({"foot", "--app-id=foot", "sh", "-c", shell}, env_, (home_ / "foot.log").string());
      target_app_ = "foot";
    } else if (mode_ == "xterm") {
      // Raw: a ^V the terminal might be given reaches the file as the byte it is.
      std::string shell = "stty raw -echo; exec cat > " + target_text_.string();
      target_.pid = SwaySession::spawn({"xterm", "-class", "XTerm", "-e", "sh", "-c", shell}, env_,
                                       (home_ / "xterm.log").string());
      target_app_ = "XTerm";
    } else if (mode_ == "xfce4-terminal") {
      std::string shell = "stty raw -echo; exec cat > " + target_text_.string();
      auto env = env_;
      env.push_back("GDK_BACKEND=wayland");
      target_.pid = SwaySession::spawn({"xfce4-terminal", "--disable-server", "-x", "sh", "-c", shell}, env,
                                       (home_ / "xfce4-terminal.log").string());
      target_app_ = "xfce4-terminal";
    } else {
      auto env = env_;
      env.push_back(mode_ == "x11" ? "GDK_BACKEND=x11" : "GDK_BACKEND=wayland");
      int out = -1;
      focus_log_ = home_ / "focus.log";
      target_.pid = SwaySession::spawn({window_tool_, target_text_.string(), focus_log_.string()}, env, {}, nullptr, &out);
      if (read_line(out, 20s) != "mapped") return fail("the GTK window did not map");
      ::close(out);
      target_app_ = fs::path(window_tool_).filename().string();
      // sway names an X11 window by its class: GTK's is the program's name capitalised.
      if (mode_ == "x11") target_app_[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(target_app_[0])));
    }
    (void)sway;
    return 0;
  }

  // Holds the hotkey for `hold`; releases the normal key first or a modifier first.
  bool hold_hotkey(Keyboard& keyboard, Clock::duration hold, bool space_first, bool repeat, Clock::time_point* released) {
    auto pressed = Clock::now();
    if (!keyboard.send("down Super_L") || !keyboard.send("down Alt_L") || !keyboard.send("down space")) return false;
    if (repeat) {
      std::this_thread::sleep_for(200ms);
      if (!keyboard.send("down space")) return false;  // the key seen pressed again while held
    }
    std::this_thread::sleep_until(pressed + hold);
    *released = Clock::now();
    const char* order_space[] = {"up space", "up Alt_L", "up Super_L"};
    const char* order_modifier[] = {"up Super_L", "up Alt_L", "up space"};
    for (const char* step : space_first ? order_space : order_modifier)
      if (!keyboard.send(step)) return false;
    return true;
  }

  std::string clipboard() {
    auto board = host::wayland::DataControlClipboard::open();
    if (!board) return "(no clipboard: " + board.error() + ")";
    return (*board)->read_text().value_or("(unreadable)");
  }

  int drive(SwaySession& sway) {
    ipc_socket_ = sway.ipc_socket();
    if (mode_ == "command") {
      if (command("start") != 1) return fail("--dictation without a running copy did not fail");
      if (SwaySession::read(home_ / "command.out").find("Scrivlet is not running: start it first") == std::string::npos)
        return fail("--dictation without a running copy did not say so");
    }
    program_child_.pid = SwaySession::spawn({program_.string()}, env_, (home_ / "program.out").string());
    if (!program_child_.pid) return fail("cannot start the program");
    if (!wait_for_log("🎹 Hotkey: sway binding (Mod4+Mod1+space)", 60s)) return fail("the sway binding was not installed");
    if (!wait_for_log("get_hotkey_description command called", 60s)) return fail("the main page did not load");
    const std::string log_start = SwaySession::read(log_);
    for (const char* line : {"🖥️ Windows run on X11 through Xwayland", "📋 Paste: virtual keyboard (wlroots)",
                             "📋 Clipboard: Wayland data control"})
      if (log_start.find(line) == std::string::npos) return fail(std::string("missing log line: ") + line);

    if (int started = start_target(sway); started != 0) return started;
    Keyboard keyboard(keys_tool_, env_);
    if (!keyboard.ready()) return fail("the virtual keyboard did not start");
    // Headless, a window gets the keyboard focus only after a first key.
    if (!keyboard.send("tap Shift_L") || !wait_for_focus(target_app_)) return fail("the target window has no focus");
    const bool terminal = mode_ == "foot" || mode_ == "xterm" || mode_ == "xfce4-terminal";
    if (terminal) std::this_thread::sleep_for(500ms);  // the shell sets the terminal up

    if (mode_ == "command") {
      const int result = drive_command_line();
      return result != 0 ? result : check_bindings_removed(keyboard, SIGKILL);
    }
    if (mode_ == "stale") return drive_stale(keyboard);
    if (mode_ == "quick") return drive_quick(keyboard);

    // Text another application copied earlier: what a paste would bring when the dictation never
    // reached the Wayland clipboard (an X11 clipboard alone is not passed on by wlroots).
    const std::string earlier = "text copied earlier in another application";
    Child copied;
    int copied_out = -1;
    copied.pid = SwaySession::spawn({keeper_tool_, "--once", earlier}, env_, {}, nullptr, &copied_out);
    if (read_line(copied_out, 10s) != "ready") return fail("the earlier copy did not take the clipboard");
    const int holds = mode_ == "gtk" || mode_ == "x11" ? 2 : 1;
    std::string expected;
    for (int i = 0; i < holds; ++i) {
      const std::string before = SwaySession::read(target_text_);
      Clock::time_point released;
      if (!hold_hotkey(keyboard, 1500ms, i == 0, i == 0 && mode_ == "gtk", &released)) return fail("keys not delivered");
      if (!wait_for_log("🎹 Hotkey release from the desktop route - Stopping recording", 20s, i + 1))
        return fail("the release did not stop the recording");
      auto arrived = wait_for_text(before, 90s);
      if (!arrived) return fail("no text arrived in the " + target_app_ + " window");
      std::this_thread::sleep_for(300ms);  // the rest of the paste
      const std::string now = SwaySession::read(target_text_);
      const std::string board = clipboard();
      std::printf("hold %d (%s released first): release to text %.0f ms, %zu chars\n", i + 1,
                  i == 0 ? "Space" : "Super", std::chrono::duration<double, std::milli>(*arrived - released).count(),
                  board.size());
      expected += board;
      if (now.find(earlier) != std::string::npos) return fail("the earlier clipboard was pasted");
      if (board.empty() || now != expected)
        return fail("the window has " + std::to_string(now.size()) + " chars, the dictation " +
                    std::to_string(board.size()) + ": " + now);
    }
    // The stop logs its paste just after the keys went out: the text can be in the window first.
    wait_for_log("✓ Paste completed", 10s, static_cast<size_t>(holds));
    const std::string log = SwaySession::read(log_);
    if (count(log, "Starting recording") != static_cast<size_t>(holds)) return fail("not one recording per hold");
    if (mode_ == "gtk" && count(log, "🎹 Hotkey press from the desktop route - ignored") < 1)
      return fail("the repeated press was not reported as ignored");
    if (count(log, "✓ Paste completed") != static_cast<size_t>(holds)) return fail("not one paste per hold");
    const std::string own_keys = mode_ == "xterm" ? "Shift+Insert for XTerm" : "Ctrl+Shift+V for " + target_app_;
    if (terminal &&
        SwaySession::read(home_ / "program.out").find(own_keys) == std::string::npos &&
        log.find(own_keys) == std::string::npos)
      return fail("the terminal did not get its own paste keys (" + own_keys + ")");
    // Where the release-to-text time goes: the program's own figures for the last stop.
    std::smatch m;
    std::string rest = log;
    std::string transcribe, overall;
    while (std::regex_search(rest, m, std::regex(R"(Transcribe: +([0-9.]+)ms)"))) transcribe = m[1], rest = m.suffix();
    rest = log;
    while (std::regex_search(rest, m, std::regex(R"(OVERALL STOP COMMAND TIME: ([0-9.]+)ms)"))) overall = m[1], rest = m.suffix();
    std::printf("last stop: transcription %s ms, whole stop command %s ms\n", transcribe.c_str(), overall.c_str());
    std::printf("dictation arrived in the %s window\n", target_app_.c_str());
    if (int kept = check_focus_kept(); kept != 0) return kept;
    return mode_ == "gtk" ? check_bindings_removed(keyboard, SIGTERM) : 0;
  }

  // The target window never lost the keyboard focus after it got it (to the recording panel).
  // sway 1.7 takes the focus away and gives it straight back whenever a keyboard is added (the
  // paste's virtual keyboard): a focus back within a moment is no loss.
  int check_focus_kept() {
    if (focus_log_.empty()) return 0;
    const std::string focus = SwaySession::read(focus_log_);
    std::istringstream lines(focus);
    std::string word;
    long long at = 0, out_at = -1;
    int blinks = 0;
    while (lines >> word >> at) {
      if (word == "out") out_at = at;
      if (word != "in" || out_at < 0) continue;
      if (at - out_at > 250) return fail("the target window lost the focus for " + std::to_string(at - out_at) + " ms:\n" + focus);
      ++blinks;
      out_at = -1;
    }
    if (out_at >= 0) return fail("the target window lost the focus:\n" + focus);
    auto connection = host::sway::IpcConnection::open(ipc_socket_);
    if (!connection || host::sway::focused_application(*connection).value_or("") != target_app_)
      return fail("the target window no longer has the focus");
    std::printf("the target window kept the focus throughout (%d momentary leave and enter)\n", blinks);
    return 0;
  }

  // Holds that follow each other closely: the next one starts while the text of the last one is
  // still being transcribed (0.3 s) or just pasted (1 s). Every text lands, in order.
  int drive_quick(Keyboard& keyboard) {
    // Each change of the window's text, as it happens.
    std::vector<std::string> seen;
    std::atomic<bool> watching{true};
    std::mutex seen_mutex;
    std::thread watcher([&] {
      std::string last = SwaySession::read(target_text_);
      while (watching) {
        std::string now = SwaySession::read(target_text_);
        if (now != last) {
          std::lock_guard lock(seen_mutex);
          seen.push_back(last = now);
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    auto stop_watching = [&] {
      watching = false;
      if (watcher.joinable()) watcher.join();
    };
    size_t holds = 0;
    for (auto gap : {300ms, 1000ms}) {
      Clock::time_point released;
      if (!hold_hotkey(keyboard, 1200ms, true, false, &released)) return stop_watching(), fail("keys not delivered");
      std::this_thread::sleep_until(released + gap);
      if (!hold_hotkey(keyboard, 1200ms, true, false, &released)) return stop_watching(), fail("keys not delivered");
      holds += 2;
      // The pair's texts have landed before the next pair begins.
      if (!wait_for_log("✓ Paste completed", 90s, holds)) return stop_watching(), fail("not every dictation was pasted");
      std::this_thread::sleep_for(500ms);
    }
    stop_watching();
    const std::string log = SwaySession::read(log_);
    if (count(log, "Starting recording") != holds) return fail("not one recording per hold");
    if (count(log, "✓ Paste completed") != holds) return fail("not one paste per hold");
    // Each paste adds its text at the end of what the window had: one change per dictation, each
    // one growing the text by a whole, non-empty dictation.
    std::string shown;
    for (const auto& text : seen) shown += "\n  " + text;
    if (seen.size() != holds) {
      std::fprintf(stderr, "focus log:\n%s\n", SwaySession::read(focus_log_).c_str());
      return fail(std::to_string(seen.size()) + " changes of the text for " + std::to_string(holds) + " dictations:" + shown);
    }
    for (size_t i = 1; i < seen.size(); ++i)
      if (seen[i].size() <= seen[i - 1].size() || !seen[i].starts_with(seen[i - 1]))
        return fail("a dictation did not add its text after the one before:" + shown);
    if (!seen.back().ends_with(clipboard())) return fail("the last dictation is not the last text:" + shown);
    std::printf("%zu dictations in a row (next hold 0.3 s and 1 s after a release): every text arrived, in order\n",
                holds);
    return check_focus_kept();
  }

  // A quit (SIGTERM) removes the bindings, and so does a crash (SIGKILL: the program's watchdog
  // then does it): soon the combination no longer runs anything in sway.
  int check_bindings_removed(Keyboard& keyboard, int signal) {
    ::kill(program_child_.pid, signal);
    int status = 0;
    ::waitpid(program_child_.pid, &status, 0);
    program_child_.pid = 0;
    if (signal == SIGTERM && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
      return fail("the program did not quit cleanly on SIGTERM");
    // After a crash the watchdog needs a moment, longer on a busy machine. A press while the
    // bindings are still there runs their command, which finds no program and, being an X11
    // client, may meet Xwayland as it ends with its last client: the keys then stall. So the
    // watchdog gets its moment before the first press.
    std::this_thread::sleep_for(1s);
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto events = host::sway::IpcConnection::open(ipc_socket_);
      if (!events || !events->request(host::sway::IpcType::subscribe, R"(["binding"])")) return fail("cannot subscribe");
      std::atomic<int> fired{0};
      std::thread reader([&] {
        while (auto message = events->read())
          if (message->type == static_cast<uint32_t>(host::sway::IpcType::binding_event)) ++fired;
      });
      Clock::time_point released;
      const bool sent = hold_hotkey(keyboard, 300ms, true, false, &released);
      std::this_thread::sleep_for(300ms);
      events->shutdown();
      reader.join();
      if (!sent) return fail("keys not delivered");
      if (fired == 0) {
        std::printf("the bindings went with the program (%s)\n", signal == SIGTERM ? "quit" : "killed");
        return 0;
      }
      if (signal == SIGTERM) break;
      std::this_thread::sleep_for(500ms);
    }
    return fail(signal == SIGTERM ? "the hotkey bindings outlived the program" : "the hotkey bindings outlived a crash");
  }

  int drive_stale(Keyboard& keyboard) {
    const std::string stale = "stale secret from another application";
    Child keeper;
    int out = -1;
    keeper.pid = SwaySession::spawn({keeper_tool_, stale}, env_, {}, nullptr, &out);
    if (read_line(out, 10s) != "ready") return fail("the clipboard keeper did not start");
    Clock::time_point released;
    if (!hold_hotkey(keyboard, 1500ms, true, false, &released)) return fail("keys not delivered");
    if (!wait_for_log("🔴 Clipboard verification timed out", 90s)) return fail("the clipboard check did not fail");
    std::this_thread::sleep_for(1500ms);
    const std::string text = SwaySession::read(target_text_);
    if (!text.empty()) return fail("something was pasted: " + text);
    if (SwaySession::read(log_).find("Simulating paste") != std::string::npos) return fail("paste keys were sent");
    std::puts("a clipboard that is not the dictation was never pasted");
    return 0;
  }

  int command(const std::string& word) {
    Child run;
    run.pid = SwaySession::spawn({program_.string(), "--dictation", word}, env_, (home_ / "command.out").string());
    if (!run.pid) return -1;
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    run.pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int drive_command_line() {
    if (command("sideways") != 2) return fail("a wrong word was not refused with the usage");
    for (const auto& [first, second] : {std::pair{"start", "stop"}, std::pair{"toggle", "toggle"}}) {
      const std::string before = SwaySession::read(target_text_);
      const size_t starts = count(SwaySession::read(log_), "Native audio recording started");
      if (command(first) != 0) return fail(std::string("--dictation ") + first + " failed");
      if (!wait_for_log("Native audio recording started", 20s, starts + 1)) return fail("the recording did not start");
      std::this_thread::sleep_for(1500ms);
      if (command(second) != 0) return fail(std::string("--dictation ") + second + " failed");
      if (!wait_for_text(before, 90s)) return fail(std::string("no text after --dictation ") + second);
    }
    wait_for_log("✓ Paste completed", 10s, 2);  // logged just after the keys went out
    const std::string log = SwaySession::read(log_);
    if (count(log, "✓ Paste completed") != 2) return fail("not one paste per command pair");
    if (SwaySession::read(home_ / "command.out").find("its window is shown") != std::string::npos)
      return fail("the command was taken as a second start");
    std::puts("the command line started and stopped the running copy");
    return 0;
  }

  std::string mode_;
  fs::path program_, model_;
  std::string keys_tool_, window_tool_, keeper_tool_;
  fs::path home_, log_, target_text_, focus_log_;
  std::vector<std::string> env_;
  std::string ipc_socket_, target_app_;
  Child program_child_, target_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: e2e_sway_runner gtk|x11|foot|xterm|xfce4-terminal|stale|command|quick PROGRAM MODEL WL_KEYS TEXT_WINDOW KEEPER\n");
    return 2;
  }
  return Run(argv[1], argv[2], argv[3], argv[4], argv[5], argv[6])();
}
