#pragma once
// The speech engine's scratch is resident only from a recording's start until its transcription is
// done: the program spends most of its life waiting, and the scratch is tens of megabytes.
#include <memory>

#include "common/guarded.hpp"
#include "hotkey_recording/state.hpp"

namespace audio {
class AudioProcessor;
}

namespace hotkey_recording {

using GuardedProcessor = common::Guarded<audio::AudioProcessor>;

// Warms the engine's state up on a thread of its own, so neither the key handling nor the capture
// waits for the engine's lock. Skipped when the recording has ended by the time the engine is free
// (its transcription has run already, or runs without it).
void warm_up_processor_in_background(std::shared_ptr<GuardedProcessor> engine, Cell<bool> is_recording);

// Gives the engine's scratch back, unless a new recording runs: its warm-up is what the scratch holds.
// Both take the recording flag while holding the engine's lock, never the other way round.
void release_processor_memory(audio::AudioProcessor& processor, const Cell<bool>& is_recording);

}  // namespace hotkey_recording
