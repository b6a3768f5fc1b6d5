/*
 * Polls the keymap until the given modifiers are up or the time limit passes.
 */
#include "host/xtest/modifier_wait.hpp"

#include <thread>

namespace host::xtest {

std::vector<uint8_t> wait_for_modifiers_released(const std::function<Keymap()>& read_keymap,
                                                 const std::vector<uint8_t>& modifiers,
                                                 std::chrono::milliseconds limit, std::chrono::milliseconds interval,
                                                 const std::function<bool()>& hotkey_held) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + limit;
  for (;;) {
    // Read before the deadline is checked, so even a zero limit gets one look at the keys.
    const Keymap keymap = read_keymap();
    std::vector<uint8_t> held;
    for (uint8_t code : modifiers) {
      if (key_down(keymap, code)) held.push_back(code);
    }
    if (held.empty()) return held;
    if (hotkey_held && hotkey_held()) {
      // Restarts the full limit: with 1000 ms, the count begins when the hotkey was last seen
      // held.
      deadline = Clock::now() + limit;
    } else if (Clock::now() >= deadline) {
      return held;
    }
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace host::xtest
