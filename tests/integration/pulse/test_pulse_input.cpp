#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "host/pulse/pulse_audio_input.hpp"
#include "tests/support/capture_hold.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pulse_server.hpp"

using namespace std::chrono_literals;
using testing_support::PulseServer;
using testing_support::PulseServerOptions;

namespace {

double rms(const std::vector<int16_t>& samples) {
  double sum = 0;
  for (int16_t x : samples) sum += double(x) * x;
  return samples.empty() ? 0 : std::sqrt(sum / double(samples.size())) / 32767.0;
}

}  // namespace

TEST(PulseAudioInput, ChoosesAMicrophoneNeverASpeakersMonitor) {
  struct Case {
    const char* what;
    PulseServerOptions server;
    bool found;
  } cases[] = {
      {"the default source is a microphone", {.microphone = true}, true},
      {"the default source is a monitor, a microphone exists", {.microphone = true, .default_is_monitor = true}, true},
      {"only a speaker", {.microphone = false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PulseServer server(c.server);
    if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could be started";
    auto device = host::pulse::PulseAudioInput().default_input_device();
    ASSERT_EQ(device != nullptr, c.found);
    if (!device) continue;
    EXPECT_EQ(device->name().value(), "Test_Microphone");
    auto config = device->default_input_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->sample_rate, 48000u);
    EXPECT_EQ(config->channels, 1u);
  }
}

TEST(PulseAudioInput, NoServerMeansNoDevice) {
  setenv("PULSE_SERVER", "unix:/nonexistent/socket", 1);
  host::pulse::PulseAudioInput input;
  EXPECT_EQ(input.default_input_device(), nullptr);
  unsetenv("PULSE_SERVER");
}

// A real-time microphone hands over audio as it records: a stop must get everything up to the
// release, also for holds shorter than the server's default block of about two seconds.
TEST(DictationCapture, TakesEverythingHeldFromARealTimeMicrophone) {
  PulseServer server({.rate = 48000, .channels = 2});
  if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could be started";
  testing_support::CaptureRig rig;
  for (double hold : {0.5, 1.5}) {
    auto result = rig.hold(std::chrono::duration<double>(hold));
    ASSERT_TRUE(result);
    EXPECT_NEAR(result->captured_seconds, result->held_seconds, 0.1) << "held " << hold << " s";
    EXPECT_EQ(result->snapshot.sample_rate, 48000u);
    EXPECT_EQ(result->snapshot.channels, 2);
    EXPECT_TRUE(result->snapshot.speech);
    EXPECT_NEAR(rms(result->snapshot.samples), 0.5 / std::sqrt(2.0), 0.05);  // the tone, not silence
  }
}

TEST(DictationCapture, OnlyASpeakerRecordsNothing) {
  PulseServer server({.microphone = false});
  if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could be started";
  testing_support::LogCapture logs;
  testing_support::CaptureRig rig;
  auto result = rig.hold(300ms);
  ASSERT_TRUE(result);
  EXPECT_TRUE(logs.contains("🔴 No input device available"));
  EXPECT_TRUE(result->snapshot.was_recording);  // the recording counted as running until the stop
  EXPECT_TRUE(result->snapshot.samples.empty());
  EXPECT_FALSE(result->snapshot.speech);
}
