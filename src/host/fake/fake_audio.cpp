/*
 * Plays a scripted microphone through the audio interfaces. The input hands out a device holding a
 * copy of the script, the device builds a stream with its own copy, and the stream's thread feeds
 * the buffers and then the errors to the callbacks. Streams count themselves in the input they
 * came from, so that input must outlive them.
 */
#include "host/fake/fake_audio.hpp"

namespace host::fake {

class FakeStream : public AudioStream {
 public:
  FakeStream(FakeAudioInput& owner, FakeMicrophone mic, AudioDataCallback on_data, AudioErrorCallback on_error)
      : owner_(owner), mic_(std::move(mic)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {
    // opened_ only grows, while open_now_ falls again in the destructor; a test can tell a stream
    // that was closed from one never opened.
    ++owner_.opened_;
    ++owner_.open_now_;
  }
  ~FakeStream() override {
    // The thread reads mic_ and calls the callbacks, so it is joined before those members are
    // destroyed.
    stop_delivering();
    --owner_.open_now_;
  }
  size_t finish(const RecordingEnd&, std::chrono::milliseconds) override {
    // Joining first means the held-back buffers follow the thread's last delivery and never
    // overlap it; they arrive on the caller's thread. Buffers the thread had not reached are
    // dropped.
    stop_delivering();
    if (!started_) return 0;
    // Cleared so that a second finish delivers nothing again.
    started_ = false;
    for (const auto& buffer : mic_.held_back) on_data_(buffer);
    return 0;
  }
  std::expected<void, std::string> start() override {
    if (mic_.start_error) return std::unexpected(*mic_.start_error);
    started_ = true;
    thread_ = std::thread([this] {
      for (const auto& buffer : mic_.buffers) {
        if (stop_) return;
        on_data_(buffer);
      }
      for (const auto& e : mic_.stream_errors) on_error_(e);
    });
    return {};
  }

 private:
  void stop_delivering() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  FakeAudioInput& owner_;
  FakeMicrophone mic_;
  bool started_ = false;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FakeDevice : public AudioDevice {
 public:
  FakeDevice(FakeAudioInput& owner, FakeMicrophone mic) : owner_(owner), mic_(std::move(mic)) {}
  std::expected<std::string, std::string> name() const override { return std::string("Fake Microphone"); }
  std::expected<AudioConfig, std::string> default_input_config() const override {
    if (mic_.config_error) return std::unexpected(*mic_.config_error);
    return mic_.config;
  }
  std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(const AudioConfig&,
                                                                             AudioDataCallback on_data,
                                                                             AudioErrorCallback on_error) override {
    if (mic_.build_error) return std::unexpected(*mic_.build_error);
    return std::make_unique<FakeStream>(owner_, mic_, std::move(on_data), std::move(on_error));
  }

 private:
  FakeAudioInput& owner_;
  FakeMicrophone mic_;
};

std::unique_ptr<AudioDevice> FakeAudioInput::default_input_device() {
  std::lock_guard lock(mutex_);
  if (!mic_.present) return nullptr;
  // The script is copied here, so a later set_microphone affects devices requested afterwards and
  // not this one.
  return std::make_unique<FakeDevice>(*this, mic_);
}

void FakeAudioInput::set_microphone(FakeMicrophone mic) {
  std::lock_guard lock(mutex_);
  mic_ = std::move(mic);
}

}  // namespace host::fake
