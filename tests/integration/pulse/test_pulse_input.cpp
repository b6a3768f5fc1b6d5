#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "host/pulse/pulse_audio_input.hpp"
#include "tests/support/pulse_server.hpp"

using namespace std::chrono_literals;

TEST(PulseAudioInput, RecordsTheDefaultSourceAtItsOwnFormat) {
  testing_support::PulseServer server(16000, 440);
  if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could be started";
  host::pulse::PulseAudioInput input;
  auto device = input.default_input_device();
  ASSERT_TRUE(device);
  auto config = device->default_input_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->sample_rate, 16000u);
  EXPECT_EQ(config->channels, 1u);

  std::mutex mutex;
  std::vector<float> received;
  auto stream = device->build_input_stream(
      *config,
      [&](std::span<const float> data) {
        std::lock_guard lock(mutex);
        received.insert(received.end(), data.begin(), data.end());
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->start());
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mutex);
      if (received.size() >= 8000) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  stream->reset();  // closes the stream: no callback may follow
  std::lock_guard lock(mutex);
  ASSERT_GE(received.size(), 8000u);
  double sum = 0;
  for (float x : received) sum += double(x) * x;
  EXPECT_GT(std::sqrt(sum / received.size()), 0.05);  // the sine, not silence
}

TEST(PulseAudioInput, NoServerMeansNoDevice) {
  setenv("PULSE_SERVER", "unix:/nonexistent/socket", 1);
  host::pulse::PulseAudioInput input;
  EXPECT_EQ(input.default_input_device(), nullptr);
  unsetenv("PULSE_SERVER");
}
