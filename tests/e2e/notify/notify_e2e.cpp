// What the user is told when something fails, in the real program: the hotkey typed through
// XTest under a window manager, a private PulseAudio server, and a notification service of the
// tests' own on the session bus recording each Notify call. Modes:
//   --no-microphone            only a speaker: the panel says so (and keeps saying it after the
//                              release), a notification tells why, the tray never shows recording
//   --suspended-microphone     the microphone's source is suspended and sends nothing: the same
//                              after the stop
//   --no-model                 a real-time microphone but no speech model: the same after the stop
//   --no-notification-service  nobody serves notifications: a log line, the panel still tells
//   --damaged-database         a damaged database at start: a notification names where it was kept
//   --transcribing             a long dictation: the panel says it is transcribing until the paste
//   --microphone-removed       the microphone's source is removed while the keys are held: what came
//                              before is pasted, the panel and a notification say the rest is missing
// Exit codes: 0 passed, 1 failed, 77 skipped (no display, no PulseAudio, no model fixture).
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "tests/support/program_run.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/x_screen.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::fail;
using testing_support::ProgramRun;
using testing_support::read_all;

namespace {

// The failed state's dot (#ffd60a) on the panel, as the screen shows it.
int warning_pixels(Display* dpy, Window panel) {
  return testing_support::count_pixels(dpy, panel, [](unsigned r, unsigned g, unsigned b) {
    return r > 235 && g > 195 && g < 235 && b < 60;
  });
}

// The transcribing state's dot (#ff9f0a).
int transcribing_pixels(Display* dpy, Window panel) {
  return testing_support::count_pixels(dpy, panel, [](unsigned r, unsigned g, unsigned b) {
    return r > 235 && g > 140 && g < 180 && b < 60;
  });
}

struct Mode {
  bool microphone = true;
  bool model = true;
  bool notifications = true;
  const char* told = "";  // the notification's text (as JSON writes it)
  const char* summary = "Dictation failed";
};

Mode mode_of(const std::string& name) {
  if (name == "--no-microphone") return {.microphone = false, .told = "No microphone was found: nothing can be recorded."};
  if (name == "--suspended-microphone")
    return {.told = "The microphone sent no sound: check that it is connected, switched on and not muted."};
  if (name == "--no-model") return {.model = false, .told = "No Whisper model available. Please download a model from Settings."};
  if (name == "--no-notification-service") return {.microphone = false, .notifications = false};
  if (name == "--microphone-removed")
    return {.told = R"(The microphone stopped during the recording (the source went away; the sound server moved )"
                    R"(the recording to \"Monitor of Null Output\", which is not a microphone). What was recorded )"
                    R"(before it stopped was pasted.)",
            .summary = "Dictation cut short"};
  return {};
}

// Waits for the panel to show its failed state; 0 when it did not within `timeout`.
Window wait_failed_panel(Display* dpy, Clock::duration timeout) {
  for (auto deadline = Clock::now() + timeout; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    Window panel = testing_support::find_titled(dpy, DefaultRootWindow(dpy), "Recording");
    if (panel && warning_pixels(dpy, panel) > 20) return panel;
  }
  return 0;
}

bool wait_for_text(const fs::path& file, const std::string& text, Clock::duration timeout) {
  for (auto deadline = Clock::now() + timeout; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    if (read_all(file).find(text) != std::string::npos) return true;
  }
  return false;
}

struct Spawned {
  pid_t pid = 0;
  ~Spawned() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return fail("usage: notify_e2e PROGRAM MODEL NOTIFICATION_SERVER --MODE");
  const std::string program = argv[1], server_script = argv[3], mode = argv[4];
  const fs::path model = argv[2];
  const Mode how = mode_of(mode);
  const bool microphone = how.microphone, notifications = how.notifications;
  if (!testing_support::can_run_program_with(model)) return 77;
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });  // windows may vanish while read
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 77;
  struct CloseDisplay {
    Display* dpy;
    ~CloseDisplay() { XCloseDisplay(dpy); }
  } close_display{dpy};

  ProgramRun run("notify-e2e");
  Spawned wm, service;
  if (!testing_support::has_window_manager(dpy) && std::system("command -v xfwm4 >/dev/null 2>&1") == 0) {
    wm.pid = ProgramRun::spawn("xfwm4", {"--compositor=off", "--sm-client-disable"}, run.environment());
    for (int i = 0; i < 100 && !testing_support::has_window_manager(dpy); ++i) std::this_thread::sleep_for(50ms);
  }
  testing_support::PulseServer pulse({.microphone = microphone, .rate = 48000});
  if (!pulse.ready()) {
    std::puts("no PulseAudio server could be started: skipped");
    return 77;
  }
  if (mode == "--suspended-microphone" &&
      std::system((std::string("pactl suspend-source ") + testing_support::PulseServer::kMicrophone + " 1").c_str()) != 0)
    return fail("cannot suspend the microphone");
  if (how.model) fs::copy_file(model, run.models() / "ggml-base.bin", fs::copy_options::overwrite_existing);
  const fs::path data = run.home() / ".local/share/com.scrivlet.app";
  if (mode == "--damaged-database") {
    fs::create_directories(data);
    std::ofstream(data / "scrivlet.db") << std::string(8192, 'x');
  }
  const fs::path notices = run.home() / "notices.jsonl";
  if (notifications) {
    // Debian's python3, where python3-gi lives.
    service.pid = ProgramRun::spawn("/usr/bin/python3", {server_script, notices.string()}, run.environment());
    if (!wait_for_text(notices.string() + ".ready", "ready", 20s)) return fail("the notification service did not start");
  }

  if (!run.start(program)) return fail("cannot start the program");
  if (!run.wait_for_log("get_hotkey_description command called", 60s)) return fail("the main page did not load");

  if (mode == "--damaged-database") {
    if (!wait_for_text(notices, R"("app": "Scrivlet", "replaces": 0, "summary": "Scrivlet started with a new database")", 20s))
      return fail("no notice of the damaged database:\n" + read_all(notices) + run.log_text());
    if (read_all(notices).find(R"("urgency": 2})") == std::string::npos)
      return fail("the notice of lost data is not marked critical:\n" + read_all(notices));
    std::string kept;
    for (const auto& entry : fs::directory_iterator(data))
      if (entry.path().filename().string().starts_with("scrivlet.db.damaged-")) kept = entry.path().string();
    if (kept.empty() || read_all(notices).find("It was kept as " + kept) == std::string::npos)
      return fail("the notice does not name the kept file " + kept + ":\n" + read_all(notices));
    std::puts("damaged database: the notice names where it was kept");
    return 0;
  }

  auto key = [dpy](KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), down, CurrentTime);
    XSync(dpy, False);
  };
  if (mode == "--transcribing") {
    // Long enough that its transcription takes a while, as a minute does with a real model.
    key(XK_Super_R, true);
    key(XK_Alt_L, true);
    if (!run.wait_for_log("Native audio recording started", 20s)) return fail("recording did not start");
    std::this_thread::sleep_for(20s);
    key(XK_Alt_L, false);
    key(XK_Super_R, false);
    if (!run.wait_for_log("🟠 Recording flag set to false", 20s)) return fail("the stop did not come");
    int seen = 0;
    const auto released = Clock::now();
    while (run.log_text().find("✓ Overlay hidden") == std::string::npos && Clock::now() - released < 120s) {
      if (Window panel = testing_support::find_titled(dpy, DefaultRootWindow(dpy), "Recording"))
        seen = std::max(seen, transcribing_pixels(dpy, panel));
      std::this_thread::sleep_for(5ms);
    }
    const std::string log = run.log_text();
    std::smatch took;
    std::regex_search(log, took, std::regex(R"(Transcribe: +([0-9.]+)ms)"));
    std::printf("transcription took %s ms; the panel's transcribing dot covered %d pixels\n",
                took.empty() ? "?" : took[1].str().c_str(), seen);
    if (seen < 20) return fail("the panel did not say it was transcribing:\n" + log);
    if (!run.wait_for_log("✓ Paste completed", 30s)) return fail("the dictation was not pasted:\n" + log);
    return 0;
  }
  const auto pressed = Clock::now();
  key(XK_Super_R, true);
  key(XK_Alt_L, true);
  Window panel = 0;
  if (!microphone) {
    // Told while the keys are still held, where the user looks.
    panel = wait_failed_panel(dpy, 10s);
    if (!panel) return fail("the panel did not say the microphone is missing:\n" + run.log_text());
  } else if (!run.wait_for_log("Native audio recording started", 20s)) {
    return fail("recording did not start");
  }
  std::this_thread::sleep_until(pressed + 1500ms);
  const bool removed = mode == "--microphone-removed";
  if (removed) {
    // Taken away as a USB headset is: its module goes, and the server moves the recording to the
    // speakers' monitor. The capture ends there, with the keys still down.
    if (!testing_support::PulseServer::remove_source(testing_support::PulseServer::kMicrophone))
      return fail("cannot remove the microphone");
    if (!run.wait_for_log("🔴 Microphone stopped during the recording", 10s))
      return fail("the capture did not notice the microphone going:\n" + run.log_text());
    std::this_thread::sleep_for(500ms);
  }
  key(XK_Alt_L, false);
  key(XK_Super_R, false);
  if (!run.wait_for_log("🟠 Recording flag set to false", 20s) &&
      !run.wait_for_log("ℹ️ No recording in progress, nothing to transcribe", 5s))
    return fail("the stop did not come");
  // After the release the message stays up a while, then the panel goes by itself. Where what
  // was recorded is pasted first, that takes its transcription.
  panel = wait_failed_panel(dpy, removed ? 90s : 20s);
  if (!panel) return fail("the panel did not show the failure after the release:\n" + run.log_text());
  const auto shown = Clock::now();
  while (testing_support::find_titled(dpy, DefaultRootWindow(dpy), "Recording")) {
    if (Clock::now() - shown > 20s) return fail("the failed panel never went away");
    std::this_thread::sleep_for(100ms);
  }
  const double shown_for = std::chrono::duration<double>(Clock::now() - shown).count();

  const std::string log = run.log_text();
  if (notifications) {
    const std::string notice = std::string("\"summary\": \"") + how.summary + "\", \"body\": \"" + how.told + "\"";
    if (!wait_for_text(notices, notice, 10s))
      return fail("no notification of the failure:\n" + read_all(notices));
  } else if (log.find("🔔 Desktop notification not shown") == std::string::npos) {
    return fail("no log line for the notification nobody showed:\n" + log);
  }
  if (removed && log.find("✓ Paste completed") == std::string::npos)
    return fail("what was recorded before the microphone went was not pasted:\n" + log);
  if (!microphone && log.find("tray-icon-recording.png") != std::string::npos)
    return fail("the tray showed recording without a microphone:\n" + log);
  if (mode == "--no-microphone") {
    // Pressed again: the new notice takes the old one's place instead of piling up.
    key(XK_Super_R, true);
    key(XK_Alt_L, true);
    key(XK_Alt_L, false);
    key(XK_Super_R, false);
    if (!wait_for_text(notices, R"("replaces": 1, "summary": "Dictation failed")", 10s))
      return fail("the second notice did not replace the first:\n" + read_all(notices));
  }
  if (kill(run.pid(), 0) != 0) return fail("the program ended");
  std::printf("%s: told on the panel (gone %.1f s later) and %s\n", mode.c_str(), shown_for,
              notifications ? "in a notification" : "in the log (no notification service)");
  return 0;
}
