#pragma once
// Microphone capture for one recording: a thread that owns the input stream and polls the
// recording flag every 10 ms, and the stream's callbacks.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "host/audio_input.hpp"
#include "hotkey_recording/state.hpp"

namespace hotkey_recording {

// Longest wait of the capture thread, once the recording flag is cleared, for audio recorded
// before that which the audio system still holds. On a busy machine that audio arrives late,
// and it is the user's last words: the bound only guards against a sound server that hangs.
inline constexpr std::chrono::milliseconds kFinishLimit{3000};

// The longest recording kept: a key that sticks must not grow the buffer for good (at 48 kHz,
// 20 minutes are 115 MB). What was recorded up to it is kept and transcribed.
inline constexpr std::chrono::seconds kMaxRecordingLength{20 * 60};

// The highest rate recorded at: the sound server converts a faster microphone's audio to it.
// Speech is transcribed at 16 kHz; three times that keeps the conversion to it as it always was
// for the usual microphones, and a 192 kHz one no longer grows the buffer four times as fast.
inline constexpr uint32_t kMaxCaptureRate = 48000;

// The format asked of the microphone: its own channels (whatever their number) at its own rate,
// at most kMaxCaptureRate.
host::AudioConfig capture_config(const host::AudioConfig& microphone);

// What the user is told when the capture cannot begin.
inline constexpr const char* kNoMicrophone = "No microphone was found: nothing can be recorded.";
inline const std::string kMicrophoneUnusable = "The microphone could not be opened: ";

// Converts and appends one buffer of `channels` interleaved channels while `delivering` holds (the
// capture's gate): only channel 0 is kept, the one transcribed, so the buffer holds at most
// `max_samples` of it whatever the microphone's channel count. Marks speech when the mean square
// of the whole buffer exceeds 0.00001. Returns false once the buffer is full (and warns that once).
bool handle_input_data(std::span<const float> data, const Cell<bool>& delivering,
                       const Cell<std::vector<int16_t>>& audio_buffer, const Cell<bool>& speech_detected,
                       size_t max_samples = SIZE_MAX, uint16_t channels = 1);
void handle_stream_error(const std::string& error);

// The capture thread's body; reports to `handles.capture` whether the microphone opened; returns when the recording flag is cleared and the stream has handed
// over what it still held, when `max_length` of audio is recorded (the recording stays on until
// its stop, which gets that audio), when the stream broke (the session keeps why; the stop gets
// what came before) or when capture failed; ends `handles.capture` either way.
void audio_capture_thread(std::shared_ptr<host::AudioInput> input, HotkeyState handles,
                          std::chrono::seconds max_length = kMaxRecordingLength);

// One float sample as a 16-bit sample: x * 32767, clamped, truncated toward zero (NaN gives 0).
int16_t to_i16(float x);

}  // namespace hotkey_recording
