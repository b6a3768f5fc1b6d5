// How many decoding threads a transcription uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace audio {

// Physical processor cores: distinct (physical id, core id) pairs of /proc/cpuinfo, else the
// hardware thread count; at least 1.
unsigned physical_core_count();

// Distinct (physical id, core id) pairs in a /proc/cpuinfo text; 0 when it names none.
unsigned count_physical_cores(std::string_view cpuinfo);

// The model's catalogue preference capped by the cores; without one, at most 4.
unsigned transcription_thread_count(std::optional<uint32_t> catalogue_threads, unsigned cores);

}  // namespace audio
