#pragma once
// Microphone input through the PulseAudio client library (PipeWire serves it too).
#include "host/audio_input.hpp"

namespace host::pulse {

class PulseAudioInput : public AudioInput {
 public:
  // The server's default source, unless that is the monitor of a sink (what the speakers play):
  // then the first source that is not a monitor. nullptr when no sound server answers or it has
  // no such source.
  std::unique_ptr<AudioDevice> default_input_device() override;
};

}  // namespace host::pulse
