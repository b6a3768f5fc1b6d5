// The recording panel's level meter follows the microphone, in the real program: the hotkey is
// held through XTest while a private PulseAudio server's real-time microphone hears a loud tone,
// then silence; the meter's bars, read off the screen, stand tall for the tone and lie flat for
// the silence. Exit codes: 0 passed, 1 failed, 77 skipped (no display, PulseAudio or model).
#include <cstdio>
#include <cstring>

#include "tests/support/x_screen.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/pulse_server.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ProgramRun;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "FAIL: %s\n", why.c_str());
  return 1;
}

// Pixels of the meter's bar colour shown in the panel.
int bar_pixels(Display* dpy, Window panel) {
  return testing_support::count_pixels(dpy, panel, [](unsigned r, unsigned g, unsigned b) { return b > 180 && r < 120 && g > 100; });
}

// Holds the hotkey for a while over the microphone's `amplitude` and returns the most bar pixels
// seen in the panel during the hold.
int meter_while_holding(const std::string& program, const fs::path& model, float amplitude, std::string& error) {
  testing_support::PulseServer pulse({.rate = 48000, .amplitude = amplitude});
  if (!pulse.ready()) {
    error = "skip";
    return -1;
  }
  ProgramRun run("panel-meter-e2e");
  fs::copy_file(model, run.models() / "ggml-base.bin", fs::copy_options::overwrite_existing);
  Display* dpy = XOpenDisplay(nullptr);
  auto key = [dpy](KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), down, CurrentTime);
    XSync(dpy, False);
  };
  int most = -1;
  if (!run.start(program) || !run.wait_for_log("get_hotkey_description command called", 60s)) {
    error = "the program did not start";
  } else {
    key(XK_Super_R, true);
    key(XK_Alt_L, true);
    if (run.wait_for_log("Native audio recording started", 20s, 10ms)) {
      Window panel = 0;
      for (auto deadline = std::chrono::steady_clock::now() + 2500ms; std::chrono::steady_clock::now() < deadline;) {
        if (!panel) panel = testing_support::find_titled(dpy, DefaultRootWindow(dpy), "Recording");
        if (panel) most = std::max(most, bar_pixels(dpy, panel));
        std::this_thread::sleep_for(100ms);
      }
      if (!panel) error = "the panel did not show";
    } else {
      error = "recording did not start";
    }
    key(XK_Alt_L, false);
    key(XK_Super_R, false);
    run.wait_for_log("🟠 Recording flag set to false", 20s);
  }
  run.stop();
  XCloseDisplay(dpy);
  return most;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: panel_meter_e2e PROGRAM MODEL");
  const std::string program = argv[1];
  const fs::path model = argv[2];
  if (!testing_support::can_run_program_with(model)) return 77;
  std::string error;
  int loud = meter_while_holding(program, model, 0.5f, error);
  if (error == "skip") {
    std::puts("no PulseAudio server could be started: skipped");
    return 77;
  }
  if (!error.empty()) return fail("with a tone: " + error);
  int silent = meter_while_holding(program, model, 0.0f, error);
  if (!error.empty()) return fail("in silence: " + error);
  std::printf("meter bar pixels: %d with a tone at half scale, %d in silence\n", loud, silent);
  // 24 bars of 2 by at most 24 pixels: flat they cover about 100, a level near the top about 1000.
  if (loud < 500) return fail("the meter did not rise for the tone");
  if (silent > 200) return fail("the meter moved in silence");
  return 0;
}
