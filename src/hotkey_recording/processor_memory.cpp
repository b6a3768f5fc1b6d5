/*
 * Warms the speech engine up on a detached thread when a recording starts and frees its scratch
 * when none runs, both decided by the recording flag.
 */
#include "hotkey_recording/processor_memory.hpp"

#include <thread>

#include "audio/processor.hpp"

namespace hotkey_recording {
namespace {

bool recording(const Cell<bool>& is_recording) {
  // A poisoned flag counts as not recording: no warm-up, and the memory is released.
  auto value = is_recording->lock();
  return value && **value;
}

}  // namespace

void warm_up_processor_in_background(std::shared_ptr<GuardedProcessor> engine, Cell<bool> is_recording) {
  if (!engine) return;
  std::thread([engine = std::move(engine), is_recording = std::move(is_recording)] {
    auto processor = engine->lock();
    if (processor && recording(is_recording)) (*processor)->warm_up();
  }).detach();
}

void release_processor_memory(audio::AudioProcessor& processor, const Cell<bool>& is_recording) {
  if (!recording(is_recording)) processor.release_memory();
}

}  // namespace hotkey_recording
