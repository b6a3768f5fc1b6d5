/*
 * Carries word between the capture thread, its stream callbacks and the start and stop commands.
 * One mutex guards the session's facts, and one condition variable wakes both the start waiting
 * for the microphone and the stop waiting for the end.
 */
#include "hotkey_recording/state.hpp"

namespace hotkey_recording {

void CaptureSession::end() {
  // Closed before the end is announced, so a callback that begins after the stop wakes appends
  // nothing.
  if (auto gate = delivering->lock()) **gate = false;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ended_changed_.notify_all();
}

bool CaptureSession::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_changed_.wait_for(lock, limit, [this] { return ended_; });
}

void CaptureSession::opened(std::optional<std::string> failure) {
  {
    std::lock_guard lock(mutex_);
    opened_known_ = true;
    open_failure_ = std::move(failure);
  }
  ended_changed_.notify_all();
}

std::optional<std::string> CaptureSession::wait_opened(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Also wakes on an end, so a capture that finished without a word does not hold the start for
  // the whole limit.
  ended_changed_.wait_for(lock, limit, [this] { return opened_known_ || ended_; });
  return opened_known_ ? open_failure_ : std::nullopt;
}

void CaptureSession::broke(const std::string& reason) {
  std::lock_guard lock(mutex_);
  // Later errors are often consequences of the first, which is the one shown to the user.
  if (!broken_) broken_ = reason;
}

std::optional<std::string> CaptureSession::broken() {
  std::lock_guard lock(mutex_);
  return broken_;
}

void CaptureSession::released(size_t samples) {
  // Read before the mutex, so waiting for it cannot move the release later.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // A further stop with nothing recording marks the same session again; the first mark stands.
  if (!release_) release_ = host::RecordingEnd{now, samples};
}

std::optional<host::RecordingEnd> CaptureSession::release() {
  std::lock_guard lock(mutex_);
  return release_;
}

HotkeyState HotkeyState::create() {
  // Already ended, so a stop before the first start returns at once instead of waiting for a
  // capture.
  auto no_capture = std::make_shared<CaptureSession>();
  no_capture->end();
  return HotkeyState{
      std::make_shared<common::Guarded<bool>>(false),
      std::make_shared<common::Guarded<std::vector<int16_t>>>(),
      std::make_shared<common::Guarded<uint32_t>>(16000u),
      std::make_shared<common::Guarded<uint16_t>>(static_cast<uint16_t>(1)),
      std::make_shared<common::Guarded<bool>>(false),
      std::move(no_capture),
  };
}

}  // namespace hotkey_recording
