#pragma once
// The recording state shared by the start and stop commands, the capture thread and the audio
// callback. Each value has its own lock so the audio thread never waits for the outer lock.
// Lock order: outer, then audio_buffer, then one of sample_rate / channels / speech_detected;
// is_recording is never held together with another value lock.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/guarded.hpp"

namespace hotkey_recording {

template <class T>
using Cell = std::shared_ptr<common::Guarded<T>>;

struct HotkeyState {
  Cell<bool> is_recording;
  Cell<std::vector<int16_t>> audio_buffer;
  Cell<uint32_t> sample_rate;
  Cell<uint16_t> channels;
  Cell<bool> speech_detected;

  static HotkeyState create();
};

// The registered service: the state behind its outer lock.
using SharedHotkeyState = common::Guarded<HotkeyState>;

}  // namespace hotkey_recording
