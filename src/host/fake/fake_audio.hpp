#pragma once
// A scripted microphone: a device with a chosen configuration whose stream, once started,
// delivers the given buffers on a thread of its own, then (optionally) repeats silence.
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/audio_input.hpp"

namespace host::fake {

struct FakeMicrophone {
  bool present = true;
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  AudioConfig config{48000, 2};
  std::vector<std::vector<float>> buffers;  // delivered in order after start
  // Recorded before the stop but still held by the audio system: delivered only by finish().
  std::vector<std::vector<float>> held_back;
  std::vector<std::string> stream_errors;   // reported after the buffers
};

class FakeAudioInput : public AudioInput {
 public:
  explicit FakeAudioInput(FakeMicrophone mic = {}) : mic_(std::move(mic)) {}
  std::unique_ptr<AudioDevice> default_input_device() override;

  void set_microphone(FakeMicrophone mic);
  int streams_opened() const { return opened_.load(); }
  int streams_open_now() const { return open_now_.load(); }

 private:
  friend class FakeDevice;
  friend class FakeStream;
  std::mutex mutex_;
  FakeMicrophone mic_;
  std::atomic<int> opened_{0};
  std::atomic<int> open_now_{0};
};

}  // namespace host::fake
