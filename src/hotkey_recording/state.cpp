#include "hotkey_recording/state.hpp"

namespace hotkey_recording {

HotkeyState HotkeyState::create() {
  return HotkeyState{
      std::make_shared<common::Guarded<bool>>(false),
      std::make_shared<common::Guarded<std::vector<int16_t>>>(),
      std::make_shared<common::Guarded<uint32_t>>(16000u),
      std::make_shared<common::Guarded<uint16_t>>(static_cast<uint16_t>(1)),
      std::make_shared<common::Guarded<bool>>(false),
  };
}

}  // namespace hotkey_recording
