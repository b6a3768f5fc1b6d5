#pragma once
// The recording state shared by the start and stop commands, the capture thread and the audio
// callback. Each value has its own lock so the audio thread never waits for the outer lock.
// Lock order: outer, then audio_buffer, then one of sample_rate / channels / speech_detected;
// is_recording and a capture's gate are never held together with another value lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "host/audio_input.hpp"

namespace hotkey_recording {

template <class T>
using Cell = std::shared_ptr<common::Guarded<T>>;

// One capture thread's run. The stream still holds audio recorded just before the stop, so
// the data callback keeps taking buffers after the recording flag is cleared, until the capture
// has collected them; the stop waits for that before it copies the buffer.
class CaptureSession {
 public:
  // The data callback's gate: true until the capture ends.
  Cell<bool> delivering = std::make_shared<common::Guarded<bool>>(true);

  // Closes the gate and wakes a waiting stop; called once the stream has nothing more to give.
  void end();
  // True once the capture has ended, false when `limit` ran out first.
  bool wait_ended(std::chrono::milliseconds limit);

  // The capture thread's word on the microphone: it records (no text), or why it cannot.
  void opened(std::optional<std::string> failure);
  // Waits at most `limit` for that word: the failure, or nullopt once the microphone records or
  // when `limit` ran out first (the capture goes on). An end without word counts as recording.
  std::optional<std::string> wait_opened(std::chrono::milliseconds limit);

  // The stream broke while recording (the microphone was unplugged, the sound server went away):
  // the first reason given is kept. Any thread, the audio thread included.
  void broke(const std::string& reason);
  // Why the stream broke; nullopt while it has not.
  std::optional<std::string> broken();

  // When the recording began, for telling a microphone that sent nothing from a quick tap.
  const std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();

  // The stop marks the release as it clears the recording flag, with the samples the buffer held
  // then: the recording ends there, however late the capture thread gets to it on a busy machine.
  void released(size_t samples);
  // That mark; nullopt while the recording was not released.
  std::optional<host::RecordingEnd> release();

 private:
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
  bool opened_known_ = false;
  std::optional<std::string> open_failure_;
  std::optional<std::string> broken_;
  std::optional<host::RecordingEnd> release_;
};

// The recording state (flag, samples, device format). Not the key listener's held keys,
// hotkey::HotkeyState: the two share the name they are known by.
struct HotkeyState {
  Cell<bool> is_recording;
  Cell<std::vector<int16_t>> audio_buffer;
  Cell<uint32_t> sample_rate;
  Cell<uint16_t> channels;
  Cell<bool> speech_detected;
  // The current or last capture; replaced by each start under the outer lock.
  std::shared_ptr<CaptureSession> capture;

  static HotkeyState create();
};

// The registered service: the state behind its outer lock.
using SharedHotkeyState = common::Guarded<HotkeyState>;

}  // namespace hotkey_recording
