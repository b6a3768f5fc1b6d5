#pragma once
#include <memory>
#include <string>

#include "common/result.hpp"
#include "host/app.hpp"
#include "hotkey_recording/state.hpp"
#include "ipc/turns.hpp"

namespace audio {
class AudioProcessor;
}
namespace settings {
class AppSettings;
}
namespace ai {
struct LlamaProcessor;
}
namespace overlay {
struct PanelState;
}

namespace hotkey_recording {

struct StopServices {
  SharedHotkeyState& state;
  common::Guarded<audio::AudioProcessor>& processor;
  common::Guarded<settings::AppSettings>& settings;
  common::Guarded<ai::LlamaProcessor>& llama;
  host::App& app;
  std::shared_ptr<overlay::PanelState> panel;
};

// Ends the recording and delivers its text: trims, transcribes, optionally cleans it with the
// language model, writes it to the clipboard, verifies it and pastes it. Returns the pasted
// text ("" when no speech was heard or nothing was recording).
common::Result<std::string> stop_hotkey_recording(const StopServices& services, ipc::TurnQueue::Turn* turn);

}  // namespace hotkey_recording
