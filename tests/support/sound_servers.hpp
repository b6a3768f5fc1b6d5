#pragma once
// Either private sound server for tests, as desktops run them: PulseAudio's own daemon, or
// PipeWire with its server of the PulseAudio protocol.
#include <memory>

#include "tests/support/pipewire_server.hpp"
#include "tests/support/pulse_server.hpp"

namespace testing_support {

enum class SoundServerKind { pulseaudio, pipewire };

inline std::unique_ptr<SoundServer> start_sound_server(SoundServerKind kind, SoundServerOptions options = {}) {
  if (kind == SoundServerKind::pipewire) return std::make_unique<PipeWireServer>(options);
  return std::make_unique<PulseServer>(options);
}

}  // namespace testing_support
