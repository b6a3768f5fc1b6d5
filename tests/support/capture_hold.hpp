#pragma once
// Holds a dictation for a chosen time through the program's own start and stop of a recording,
// on the in-memory host with the real PulseAudio client, and reports what was captured.
#include <chrono>
#include <functional>
#include <thread>

#include "host/fake/fake_app.hpp"
#include "host/pulse/pulse_audio_input.hpp"
#include "hotkey_recording/start.hpp"
#include "hotkey_recording/stop.hpp"

namespace testing_support {

struct CapturedHold {
  double held_seconds = 0;      // from the start command (or the first audio) to the stop
  double captured_seconds = 0;  // of audio in the recording
  // Of that, what was recorded after the hold's timing began: with from_first_audio, less what
  // the capture held when its first audio was seen (the test thread may see it late).
  double timed_captured_seconds = 0;
  double since_start_seconds = 0;  // from the start command to the stop: no audio can be older
  double stop_ms = 0;           // the stop's wait for the capture to end
  double first_audio_ms = -1;   // from the start command to the first audio (with from_first_audio)
  double start_ms = 0;          // the start command's own time (it waits for the stream to open)
  hotkey_recording::CaptureSnapshot snapshot;

  // Audio recorded before the release that is missing at the end (at most a fragment, or
  // negative): the timed part of the recording against the hold. The test thread may see the
  // first audio late, which makes the recording look longer, never shorter.
  double lost_at_end() const { return held_seconds - timed_captured_seconds; }
  // Audio in the recording beyond all the time from the start command to the stop: recorded
  // after the release (or, from a virtual microphone, rendered ahead of time).
  double beyond_release() const { return captured_seconds - since_start_seconds; }
};

struct HoldOptions {
  // Time the hold from the first audio the capture receives rather than from the start
  // command: what is then missing was lost at the end, not while the stream was set up.
  bool from_first_audio = false;
  // Called at the end of the hold, the key still down: the release waits for it.
  std::function<void()> before_release;
  // Called at the release, just before the stop.
  std::function<void()> at_release;
};

class CaptureRig {
 public:
  CaptureRig() { app_.services().manage<host::AudioInput>(std::make_shared<host::pulse::PulseAudioInput>()); }

  std::optional<CapturedHold> hold(std::chrono::duration<double> hold, const HoldOptions& options = {}) {
    using Clock = std::chrono::steady_clock;
    auto log = common::logger(hotkey_recording::kCommandsTarget);
    const auto command = Clock::now();
    auto pressed = command;
    double first_audio_ms = -1;
    size_t before_timing = 0;  // samples the capture held when the timing began
    if (!hotkey_recording::start_hotkey_recording(state_, app_, nullptr, nullptr)) return std::nullopt;
    const double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - command).count();
    if (options.from_first_audio) {
      auto buffer = (*state_.lock())->audio_buffer;
      const auto give_up = Clock::now() + std::chrono::seconds(10);
      for (;;) {
        {
          auto samples = buffer->lock();
          pressed = Clock::now();
          before_timing = (*samples)->size();
        }
        if (before_timing > 0 || pressed > give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      first_audio_ms = std::chrono::duration<double, std::milli>(pressed - command).count();
    }
    std::this_thread::sleep_until(pressed + std::chrono::duration_cast<Clock::duration>(hold));
    if (options.before_release) options.before_release();
    const auto released = Clock::now();
    if (options.at_release) options.at_release();
    auto snapshot = hotkey_recording::stop_capture(state_, *log);
    if (!snapshot) return std::nullopt;
    CapturedHold result;
    result.held_seconds = std::chrono::duration<double>(released - pressed).count();
    result.since_start_seconds = std::chrono::duration<double>(released - command).count();
    result.first_audio_ms = first_audio_ms;
    result.stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - released).count();
    result.start_ms = start_ms;
    double samples_per_second = double(snapshot->sample_rate) * std::max<uint16_t>(snapshot->channels, 1);
    result.captured_seconds = double(snapshot->samples.size()) / samples_per_second;
    result.timed_captured_seconds =
        double(snapshot->samples.size() - std::min(before_timing, snapshot->samples.size())) / samples_per_second;
    result.snapshot = std::move(*snapshot);
    return result;
  }

  hotkey_recording::SharedHotkeyState& state() { return state_; }

 private:
  host::fake::FakeApp app_;
  hotkey_recording::SharedHotkeyState state_{hotkey_recording::HotkeyState::create()};
};

}  // namespace testing_support
