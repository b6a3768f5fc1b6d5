// Capture of a dictation with a real-time microphone: a private sound server's virtual
// microphone that pacat feeds a tone at playback speed (20 ms blocks), so audio arrives as it is
// spoken; recordings go through the program's own start and stop of a recording. The server is
// PulseAudio's daemon, or with --pipewire (first) PipeWire with its PulseAudio protocol server.
//
//   dictation_capture_bench [--pipewire] [repeats per hold]
//     captured versus held audio for holds of 0.5, 1.5, 3 and 10 s (default: 2 repeats)
//   dictation_capture_bench [--pipewire] start [recordings per phase] [busy threads]
//     time from a recording's start to its first audio, first on a quiet machine, then while
//     busy threads load every core: whatever the start takes is cut from the user's first words
//     (default: 20 recordings, two busy threads per core)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_hold.hpp"
#include "tests/support/sound_servers.hpp"
#include "tests/support/spinning_threads.hpp"

namespace {

// The value below which the share `q` of the sorted `values` lies.
double quantile(const std::vector<double>& values, double q) {
  return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
}

bool start_phase(const char* name, testing_support::CaptureRig& rig, int recordings) {
  std::vector<double> ms;
  for (int i = 0; i < recordings; ++i) {
    auto r = rig.hold(std::chrono::milliseconds(100), {.from_first_audio = true});
    if (!r || r->first_audio_ms < 0) {
      std::fprintf(stderr, "recording %d failed\n", i);
      return false;
    }
    ms.push_back(r->first_audio_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // between two dictations
  }
  std::sort(ms.begin(), ms.end());
  std::printf("| %s | %zu | %.1f | %.1f | %.1f | %.1f |\n", name, ms.size(), ms.front(), quantile(ms, 0.5),
              quantile(ms, 0.9), ms.back());
  std::fflush(stdout);
  return true;
}

int held_versus_captured(testing_support::CaptureRig& rig, int repeats) {
  std::printf("48000 Hz stereo virtual microphone\n");
  std::printf("| hold (s) | held (s) | captured (s) | captured - held (ms) | start took (ms) | stop waited (ms) |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|\n");
  double worst_ms = 0;
  std::vector<double> stop_ms;
  for (double hold : {0.5, 1.5, 3.0, 10.0}) {
    for (int i = 0; i < repeats; ++i) {
      auto r = rig.hold(std::chrono::duration<double>(hold));
      if (!r) {
        std::fprintf(stderr, "the recording failed\n");
        return 1;
      }
      double difference_ms = (r->captured_seconds - r->held_seconds) * 1000;
      worst_ms = std::max(worst_ms, std::abs(difference_ms));
      stop_ms.push_back(r->stop_ms);
      std::printf("| %.1f | %.3f | %.3f | %+.1f | %.1f | %.1f |\n", hold, r->held_seconds, r->captured_seconds,
                  difference_ms, r->start_ms, r->stop_ms);
      std::fflush(stdout);
    }
  }
  std::printf("largest difference: %.1f ms\n", worst_ms);
  // The stop waits for the audio recorded up to the release.
  std::sort(stop_ms.begin(), stop_ms.end());
  std::printf("stop waited: median %.1f ms, p90 %.1f ms\n", quantile(stop_ms, 0.5), quantile(stop_ms, 0.9));
  return 0;
}

int start_latency(testing_support::CaptureRig& rig, int recordings, unsigned busy) {
  std::printf("start to first audio (ms), 48000 Hz stereo virtual microphone\n");
  std::printf("| machine | recordings | min | median | p90 | max |\n|---|---:|---:|---:|---:|---:|\n");
  if (!start_phase("quiet", rig, recordings)) return 1;
  testing_support::SpinningThreads load(busy);
  std::string name = "busy (" + std::to_string(busy) + " spinning threads)";
  return start_phase(name.c_str(), rig, recordings) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool pipewire = argc > 1 && std::string(argv[1]) == "--pipewire";
  argc -= pipewire;
  argv += pipewire;
  const bool start = argc > 1 && std::string(argv[1]) == "start";
  auto number = [&](int at, int fallback) { return argc > at + start ? std::stoi(argv[at + start]) : fallback; };
  const testing_support::SoundServerOptions options{.rate = 48000, .channels = 2};
  auto server = testing_support::start_sound_server(
      pipewire ? testing_support::SoundServerKind::pipewire : testing_support::SoundServerKind::pulseaudio, options);
  if (!server->ready()) {
    std::fprintf(stderr, "no %s server could be started\n", server->name());
    return 1;
  }
  std::printf("%s server\n", server->name());
  for (const char* target : {hotkey_recording::kCommandsTarget, "app_lib::system::tray"})
    common::logger(target)->set_level(spdlog::level::off);  // the table only
  testing_support::CaptureRig rig;
  if (start) return start_latency(rig, number(1, 20), static_cast<unsigned>(number(2, 2 * std::thread::hardware_concurrency())));
  return held_versus_captured(rig, number(1, 2));
}
