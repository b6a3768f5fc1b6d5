/*
 * Works in floating point, where a zero total gives infinity or not-a-number instead of a trap;
 * both are caught before the integer cast, which would be undefined for them.
 */
#include "updater/progress.hpp"

#include <cmath>
#include <limits>

namespace updater {

uint32_t progress_percent(uint64_t received, uint64_t total) {
  const double percent = static_cast<double>(received) / static_cast<double>(total) * 100.0;
  if (std::isnan(percent) || percent <= 0) return 0;
  if (percent >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(percent);
}

}  // namespace updater
