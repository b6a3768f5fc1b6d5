// Captured versus held audio for dictations of several lengths, recorded through the program's
// start and stop of a recording from a private PulseAudio server's virtual microphone, which
// pacat feeds a tone at playback speed (so audio arrives as it is spoken).
//
//   dictation_capture_bench [repeats per hold]
//
// Default: 2 repeats of holds of 0.5, 1.5, 3 and 10 s.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "tests/support/capture_hold.hpp"
#include "tests/support/pulse_server.hpp"

int main(int argc, char** argv) {
  int repeats = argc > 1 ? std::stoi(argv[1]) : 2;
  testing_support::PulseServer server({.rate = 48000, .channels = 2});
  if (!server.ready()) {
    std::fprintf(stderr, "no PulseAudio server could be started\n");
    return 1;
  }
  for (const char* target : {hotkey_recording::kCommandsTarget, "app_lib::system::tray"})
    common::logger(target)->set_level(spdlog::level::off);  // the table only
  testing_support::CaptureRig rig;
  std::printf("48000 Hz stereo virtual microphone\n");
  std::printf("| hold (s) | held (s) | captured (s) | captured - held (ms) | start took (ms) | stop waited (ms) |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|\n");
  double worst_ms = 0;
  for (double hold : {0.5, 1.5, 3.0, 10.0}) {
    for (int i = 0; i < repeats; ++i) {
      auto r = rig.hold(std::chrono::duration<double>(hold));
      if (!r) {
        std::fprintf(stderr, "the recording failed\n");
        return 1;
      }
      double difference_ms = (r->captured_seconds - r->held_seconds) * 1000;
      worst_ms = std::max(worst_ms, std::abs(difference_ms));
      std::printf("| %.1f | %.3f | %.3f | %+.1f | %.1f | %.1f |\n", hold, r->held_seconds, r->captured_seconds,
                  difference_ms, r->start_ms, r->stop_ms);
      std::fflush(stdout);
    }
  }
  std::printf("largest difference: %.1f ms\n", worst_ms);
  return 0;
}
