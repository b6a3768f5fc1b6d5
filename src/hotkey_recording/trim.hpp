#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace hotkey_recording {
// Copies the stretch from 800 samples before the first loud sample (|x| > 500) to 800 samples
// after the last; input without a loud sample comes back whole.
std::vector<int16_t> trim_silence(std::span<const int16_t> samples);
}  // namespace hotkey_recording
