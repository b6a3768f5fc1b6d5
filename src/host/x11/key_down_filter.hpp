#pragma once
// Pairs presses with releases per key: a press of a key already down is an auto-repeat and
// is dropped, and so is a release of a key that is not down.
#include <bitset>
#include <cstdint>

namespace host::x11 {

class KeyDownFilter {
 public:
  static constexpr uint32_t kKeyCodes = 256;  // X key codes are 8..255

  // True when the event should be reported.
  bool accept(bool press, uint32_t keycode) {
    if (keycode >= kKeyCodes) return true;  // cannot be tracked; pass it on
    if (down_.test(keycode) == press) return false;
    down_.set(keycode, press);
    return true;
  }

 private:
  std::bitset<kKeyCodes> down_;
};

}  // namespace host::x11
