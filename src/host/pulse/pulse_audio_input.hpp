#pragma once
// Microphone input through the PulseAudio client library (PipeWire serves it too).
#include "host/audio_input.hpp"

namespace host::pulse {

class PulseAudioInput : public AudioInput {
 public:
  // nullptr when no sound server answers or it has no default source.
  std::unique_ptr<AudioDevice> default_input_device() override;
};

}  // namespace host::pulse
