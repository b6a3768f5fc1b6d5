#pragma once
// Microphone input from the default input device as interleaved 32-bit float samples at the
// device's own rate and channel count. PulseAudio (which also serves PipeWire) implements it;
// tests script devices that deliver chosen buffers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace host {

struct AudioConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

// Where a recording ends: the user's release, and how many samples the stream had handed over
// by then.
struct RecordingEnd {
  std::chrono::steady_clock::time_point at;
  size_t delivered = 0;
};

// A running or ready input stream; destroying it stops and closes it.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual std::expected<void, std::string> start() = 0;
  // Hands the data callback everything recorded up to `end` that the audio system still holds,
  // waiting at most `limit`; no buffer is delivered once it returns. Returns how many samples it
  // had delivered already that were recorded after `end` (when it is called late), for the caller
  // to drop. A stream that delivers as it records has nothing to hand over.
  virtual size_t finish(const RecordingEnd& /*end*/, std::chrono::milliseconds /*limit*/) { return 0; }
};

using AudioDataCallback = std::function<void(std::span<const float> interleaved)>;  // audio thread
using AudioErrorCallback = std::function<void(const std::string& error)>;

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual std::expected<std::string, std::string> name() const = 0;
  virtual std::expected<AudioConfig, std::string> default_input_config() const = 0;
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(const AudioConfig& config,
                                                                                     AudioDataCallback on_data,
                                                                                     AudioErrorCallback on_error) = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // nullptr when the system has no input device.
  virtual std::unique_ptr<AudioDevice> default_input_device() = 0;
};

}  // namespace host
