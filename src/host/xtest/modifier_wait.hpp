#pragma once
// Waiting for the user to let go of modifier keys before a simulated paste. A fake release sent
// through XTest only releases keys held on the XTest device itself; a modifier held on a real
// keyboard would stay down and turn Ctrl+V into, say, Super+Ctrl+V. So the paste waits until the
// server's keymap, which covers every device, shows no modifier down.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace host::xtest {

// One bit per key code, as XQueryKeymap returns it.
using Keymap = std::array<uint8_t, 32>;

inline bool key_down(const Keymap& keymap, uint8_t code) { return (keymap[code / 8] >> (code % 8)) & 1; }

// Reads the keymap until none of `modifiers` is down, every `interval`, for at most `limit`.
// Time while `hotkey_held` says a recording holds its keys does not count: such keys are
// released by the user, never timed out. Returns the modifiers still down when the time ran
// out (empty: all released).
std::vector<uint8_t> wait_for_modifiers_released(const std::function<Keymap()>& read_keymap,
                                                 const std::vector<uint8_t>& modifiers,
                                                 std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds interval = std::chrono::milliseconds(10),
                                                 const std::function<bool()>& hotkey_held = {});

}  // namespace host::xtest
