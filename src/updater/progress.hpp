#pragma once
// The whole percentage of an update download, as the progress event carries it.
#include <cstdint>

namespace updater {

// received ÷ total × 100, truncated toward zero and clamped to the unsigned 32-bit range
// (not-a-number, e.g. from a zero total with nothing received, gives 0).
uint32_t progress_percent(uint64_t received, uint64_t total);

}  // namespace updater
