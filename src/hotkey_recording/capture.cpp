/*
 * Records one dictation from the default microphone into shared 16-bit samples. The capture thread
 * opens the device, stores the rate, builds the stream and reports through the session whether it
 * records; then it polls while the stream's callback converts and appends audio. The two meet only
 * in shared cells, the session and a flag for a full buffer. After the loop the thread collects
 * what was recorded before the release, cuts what came later and ends the session, which lets a
 * waiting stop copy the samples.
 */
#include "hotkey_recording/capture.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "common/log.hpp"

namespace hotkey_recording {
namespace {
constexpr const char* kTarget = "app_lib::hotkey_recording::commands";
// A mean square of 0.00001 is a root mean square of about 0.0032, or roughly 104 on the 16-bit
// scale.
constexpr float kSpeechEnergy = 0.00001f;

// Reads a value cell; a poisoned cell reads as `fallback` (the audio thread cannot fail).
template <class T>
T read_cell(const Cell<T>& cell, T fallback) {
  auto lock = cell->lock();
  return lock ? **lock : fallback;
}
}  // namespace

int16_t to_i16(float x) {
  float scaled = x * 32767.0f;
  // Must come before the clamp: NaN passes through std::clamp unchanged, and converting it to an
  // integer is undefined.
  if (std::isnan(scaled)) return 0;
  // An overdriven 1.5 scales to 49150.5 and is held at 32767 instead of overflowing the cast.
  scaled = std::clamp(scaled, -32768.0f, 32767.0f);
  return static_cast<int16_t>(scaled);  // truncates toward zero
}

host::AudioConfig capture_config(const host::AudioConfig& microphone) {
  return {std::min(microphone.sample_rate, kMaxCaptureRate), microphone.channels};
}

bool handle_input_data(std::span<const float> data, const Cell<bool>& delivering,
                       const Cell<std::vector<int16_t>>& audio_buffer, const Cell<bool>& speech_detected,
                       size_t max_samples, uint16_t channels) {
  // A closed gate is not a full buffer, so the answer stays true and the caller's full flag stays
  // unset.
  if (!read_cell(delivering, false)) return true;
  auto buffer = audio_buffer->lock();
  if (!buffer) return true;
  // A channel count of 0 is taken as mono; it would otherwise divide by zero below.
  const size_t stride = std::max<uint16_t>(channels, 1);
  const size_t frames = data.size() / stride;
  // The inner min keeps the unsigned subtraction from wrapping when the buffer already holds
  // max_samples or more.
  const size_t room = max_samples - std::min(max_samples, (*buffer)->size());
  // True just for the buffer that fills the last room: with 90 of 100 samples held, 10 frames
  // warn, and the next call finds room 0 and stays quiet.
  if (frames >= room && room > 0) {
    common::logger(kTarget)->warn("⚠️ Recording reached its length limit; nothing after this is recorded");
  }
  if (frames > room) data = data.first(room * stride);
  float sum = 0.0f;
  // The energy covers every channel although channel 0 alone is stored, so the divisor below is
  // the count of values, not of frames.
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % stride == 0) (*buffer)->push_back(to_i16(data[i]));
    sum += data[i] * data[i];
  }
  const bool room_left = (*buffer)->size() < max_samples;
  if (data.empty()) return room_left;
  float energy = sum / static_cast<float>(data.size());
  if (energy > kSpeechEnergy) {
    // Taken while the buffer's lock is held, which is the documented lock order.
    auto speech = speech_detected->lock();
    if (speech && !**speech) {
      common::logger(kTarget)->info("🎤 Speech detected (energy: {:.6f})", energy);
      **speech = true;
    }
  }
  return room_left;
}

void handle_stream_error(const std::string& error) { common::logger(kTarget)->error("🔴 Audio stream error: {}", error); }

void audio_capture_thread(std::shared_ptr<host::AudioInput> input, HotkeyState handles,
                          std::chrono::seconds max_length) {
  // However the capture ends, the stop must not wait for it any longer.
  struct EndSession {
    std::shared_ptr<CaptureSession> session;
    // Runs on each early return too, so a stop never waits out its limit for a microphone that
    // failed to open.
    ~EndSession() { session->end(); }
  } end_session{handles.capture};
  auto log = common::logger(kTarget);
  log->info("🟢 Starting native audio capture thread");
  auto device = input ? input->default_input_device() : nullptr;
  if (!device) {
    log->error("🔴 No input device available");
    handles.capture->opened(kNoMicrophone);
    return;
  }
  auto name = device->name();
  log->info("🟢 Using input device: {}", name ? *name : std::string("unknown"));
  auto microphone = device->default_input_config();
  if (!microphone) {
    log->error("🔴 Failed to get default input config: {}", microphone.error());
    handles.capture->opened(kMicrophoneUnusable + microphone.error());
    return;
  }
  const auto config = capture_config(*microphone);
  log->info("🟢 Recording: {} channels, {}Hz (will resample to 16kHz after)", config.channels, config.sample_rate);
  // The buffer holds channel 0 alone.
  if (auto rate = handles.sample_rate->lock()) **rate = config.sample_rate;
  if (auto channels = handles.channels->lock()) **channels = 1;

  // At 48000 Hz and 1200 s this is 57,600,000 samples; channels do not count, since one sample is
  // kept per frame.
  const size_t max_samples = static_cast<size_t>(config.sample_rate) * static_cast<size_t>(max_length.count());
  // Shared with the callback, which sets it on the audio side while this thread polls it.
  auto full = std::make_shared<std::atomic<bool>>(false);
  auto stream = device->build_input_stream(
      config,
      [delivering = handles.capture->delivering, buffer = handles.audio_buffer, speech = handles.speech_detected,
       max_samples, channels = config.channels, full](std::span<const float> data) {
        if (!handle_input_data(data, delivering, buffer, speech, max_samples, channels)) *full = true;
      },
      [session = handles.capture](const std::string& error) {
        handle_stream_error(error);
        session->broke(error);
      });
  if (!stream) {
    log->error("🔴 Failed to create audio stream: {}", stream.error());
    handles.capture->opened(kMicrophoneUnusable + stream.error());
    return;
  }
  log->info("🟢 ✓ Audio stream created");
  if (auto started = (*stream)->start(); !started) {
    log->error("🔴 Failed to start stream: {}", started.error());
    handles.capture->opened(kMicrophoneUnusable + started.error());
    return;
  }
  log->info("🟢 ✓✓✓ Native audio recording started");
  // Reported only after the stream has started, because the waiting start shows "recording" on the
  // strength of it.
  handles.capture->opened(std::nullopt);
  std::optional<std::string> broken;
  // The break is read last and kept in `broken`, so the code below can tell a broken stream from a
  // release or a full buffer.
  while (read_cell(handles.is_recording, false) && !*full && !(broken = handles.capture->broken()))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  log->info("🟠 Stopping audio stream");
  // A broken stream has nothing more to hand over; what came before the break is kept. The
  // recording ends at the release: audio of after it that reached the buffer before this thread
  // saw the flag (late, on a busy machine) is not the user's dictation.
  if (!broken) {
    auto end = handles.capture->release();
    if (!end) {  // the buffer is full
      end = host::RecordingEnd{std::chrono::steady_clock::now(), 0};
      if (auto buffer = handles.audio_buffer->lock()) end->delivered = (*buffer)->size();
    }
    // The buffer keeps one sample a frame; the stream counts every channel's.
    const size_t stride = std::max<uint16_t>(config.channels, 1);
    // For a stereo microphone, 48000 kept samples become 96000 delivered values, the unit finish()
    // works in.
    end->delivered *= stride;
    // The result is turned back into frames before the cut: 960 late stereo values remove 480
    // samples from the end. The min keeps the new size from wrapping below zero.
    if (const size_t late = (*stream)->finish(*end, kFinishLimit) / stride; late > 0) {
      if (auto buffer = handles.audio_buffer->lock()) (*buffer)->resize((*buffer)->size() - std::min(late, (*buffer)->size()));
    }
    // Read again because the stream may have broken while it was handing over its last audio.
    broken = handles.capture->broken();
  }
  if (broken) {
    size_t samples = 0;
    if (auto buffer = handles.audio_buffer->lock()) samples = (*buffer)->size();
    log->error("🔴 Microphone stopped during the recording: {} (keeping the {:.2f}s recorded before)", *broken,
               static_cast<double>(samples) / std::max<uint32_t>(config.sample_rate, 1));
  }
  // The guard at the top would come too late: `stream` is declared after it and so is destroyed
  // first. Ending twice does no harm.
  handles.capture->end();  // the stop may copy the samples while the stream closes
}

}  // namespace hotkey_recording
