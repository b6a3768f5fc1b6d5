/*
 * Finds the outermost samples above a fixed level, one search from each end, and copies everything
 * between them with a margin on both sides, so quiet stretches in the middle stay.
 */
#include "hotkey_recording/trim.hpp"

#include <algorithm>
#include <cstdlib>

namespace hotkey_recording {
namespace {
constexpr int32_t kLoud = 500;
constexpr size_t kMargin = 800;
bool loud(int16_t s) { return std::abs(static_cast<int32_t>(s)) > kLoud; }
}  // namespace

std::vector<int16_t> trim_silence(std::span<const int16_t> samples) {
  auto first = std::find_if(samples.begin(), samples.end(), loud);
  if (first == samples.end()) return {samples.begin(), samples.end()};
  auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
  size_t first_index = static_cast<size_t>(first - samples.begin());
  size_t last_index = samples.size() - 1 - static_cast<size_t>(last - samples.rbegin());
  // Compared first because the unsigned subtraction would wrap: 300 gives 0, 2000 gives 1200.
  size_t start = first_index < kMargin ? 0 : first_index - kMargin;
  size_t end = std::min(samples.size(), last_index + kMargin);
  return {samples.begin() + start, samples.begin() + end};
}

}  // namespace hotkey_recording
