/*
 * Starting a hotkey recording is tested from the microphone to the shared state, with fake audio,
 * panels and app. A start opens the stream and a separate thread fills the buffer, so the tests
 * poll for the expected sample count before they look at results. The recording flag in the shared
 * state ties it together: clearing it is what lets the capture thread end, and the tests use that
 * to clean up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/fake/fake_app.hpp"
#include "host/fake/fake_audio.hpp"
#include "host/fake/fake_platform.hpp"
#include "hotkey_recording/start.hpp"
#include "hotkey_recording/stop.hpp"
#include "tests/support/log_capture.hpp"

using namespace std::chrono_literals;

namespace {

// Polls every 10 ms for about 2 s and then checks one last time, so a condition that turns true
// during the final sleep still counts.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class StartTest : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, so mic and panels already exist when they are
  // registered. The overlay needs the panel host and is therefore set up last.
  StartTest() {
    app.services().manage<host::AudioInput>(mic);
    app.services().manage<host::PanelHost>(panels);
    EXPECT_TRUE(overlay::init_recording_overlay(app));
  }
  ~StartTest() override {
    // The lock can fail, because one test poisons the state on purpose; the cleanup is then
    // skipped. The guard lives only inside the if, so the state is unlocked again before the pause
    // that gives capture threads time to notice the flag.
    if (auto s = state.lock()) **(*s)->is_recording->lock() = false;  // lets capture threads end
    std::this_thread::sleep_for(30ms);
  }
  // Takes the state lock and then the buffer's lock for one reading, and releases both before
  // returning, so polling does not shut out the capture thread.
  size_t buffered() { return state.lock().value()->audio_buffer->lock().value()->size(); }

  host::fake::FakeApp app;
  std::shared_ptr<host::fake::FakeAudioInput> mic = std::make_shared<host::fake::FakeAudioInput>();
  std::shared_ptr<host::fake::FakePanelHost> panels = std::make_shared<host::fake::FakePanelHost>();
  hotkey_recording::SharedHotkeyState state{hotkey_recording::HotkeyState::create()};
  testing_support::LogCapture logs;
};

TEST_F(StartTest, CapturesChannelZeroAtTheDeviceRate) {
  mic->set_microphone({.config = {48000, 2}, .buffers = {{0.5f, -0.5f, 0.25f, -0.25f}, {0.1f, 0.2f}}});
  ASSERT_TRUE(hotkey_recording::start_hotkey_recording(state, app, app.services().get<overlay::PanelState>(), nullptr));
  ASSERT_TRUE(eventually([&] { return buffered() == 3; }));
  auto s = state.lock();
  EXPECT_EQ(**(*s)->sample_rate->lock(), 48000u);
  EXPECT_EQ(**(*s)->channels->lock(), 1u);
  // The buffers hold interleaved stereo: three frames with 0.5, 0.25 and 0.1 on channel 0. Each is
  // scaled by 32767 and truncated, so 0.1 becomes 3276.7 and then 3276.
  EXPECT_EQ(**(*s)->audio_buffer->lock(), (std::vector<int16_t>{16383, 8191, 3276}));
  EXPECT_TRUE(**(*s)->speech_detected->lock());
  // Work queued for the main thread has to run before the panel is checked.
  app.drain_main();
  EXPECT_TRUE(panels->last->is_visible());
  // no tray was built: the failure is logged and the start goes on
  EXPECT_TRUE(logs.contains("🔴 Failed to update tray icon: Tray not found"));
  EXPECT_TRUE(logs.contains("🟢 ✓ Hotkey recording thread spawned"));
}

// Audio recorded just before the release that the sound server still holds belongs to the
// recording: the stop waits for the capture to collect it.
TEST_F(StartTest, StopTakesWhatTheStreamStillHeldAtTheRelease) {
  mic->set_microphone({.config = {16000, 1}, .buffers = {{0.5f, 0.5f}}, .held_back = {{0.25f}, {-0.25f}}});
  ASSERT_TRUE(hotkey_recording::start_hotkey_recording(state, app, nullptr, nullptr));
  // Only the two delivered samples are in the buffer at this point; the held-back ones must not
  // show up before the stop.
  ASSERT_TRUE(eventually([&] { return buffered() == 2; }));
  auto snapshot = hotkey_recording::stop_capture(state, *common::logger(hotkey_recording::kCommandsTarget));
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->was_recording);
  // The last two values are the held-back samples, in order after the delivered ones. Truncation
  // goes towards zero, so -0.25 gives -8191 and not -8192.
  EXPECT_EQ(snapshot->samples, (std::vector<int16_t>{16383, 16383, 8191, -8191}));
  // Without this line in the log, the stop ended because the capture finished and not because its
  // patience ran out.
  EXPECT_FALSE(logs.contains("⚠️ Audio capture did not end in time"));
  EXPECT_TRUE(eventually([&] { return mic->streams_open_now() == 0; }));
}

TEST_F(StartTest, SecondStartIsIgnored) {
  mic->set_microphone({.config = {16000, 1}, .buffers = {{0.5f}}});
  ASSERT_TRUE(hotkey_recording::start_hotkey_recording(state, app, nullptr, nullptr));
  ASSERT_TRUE(eventually([&] { return buffered() == 1; }));
  // The second start is ignored but still reports success, so a repeated start is no error to the
  // caller.
  ASSERT_TRUE(hotkey_recording::start_hotkey_recording(state, app, nullptr, nullptr));
  EXPECT_TRUE(logs.contains("⚠️ Already recording, ignoring"));
  // Gives a wrongly opened second stream time to deliver samples before the buffer and the stream
  // count are checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(buffered(), 1u);  // the first recording's samples are untouched
  EXPECT_EQ(mic->streams_opened(), 1);
}

// Without a device nothing counts as recording: the tray and the page must not say it does.
TEST_F(StartTest, NoDeviceFailsTheStartAndLeavesNothingRecording) {
  mic->set_microphone({.present = false});
  auto started = hotkey_recording::start_hotkey_recording(state, app, nullptr, nullptr);
  ASSERT_FALSE(started);
  // The caller gets the fixed message, while the log has its own wording for the same failure.
  EXPECT_EQ(started.error(), hotkey_recording::kNoMicrophone);
  EXPECT_TRUE(logs.contains("🔴 No input device available"));
  EXPECT_EQ(hotkey_recording::is_hotkey_recording(state, nullptr).value(), false);
}

TEST_F(StartTest, CaptureFailuresAreLoggedAndTheStreamClosesAtTheStop) {
  // A microphone that cannot be opened fails the start with the reason; one that breaks later
  // is logged and told by the stop.
  struct Case {
    host::fake::FakeMicrophone mic;
    std::string line;
    std::optional<std::string> start_error;
  } cases[] = {
      {{.config_error = "no config"}, "🔴 Failed to get default input config: no config",
       "The microphone could not be opened: no config"},
      {{.build_error = "busy"}, "🔴 Failed to create audio stream: busy", "The microphone could not be opened: busy"},
      {{.start_error = "denied"}, "🔴 Failed to start stream: denied", "The microphone could not be opened: denied"},
      {{.stream_errors = {"device lost"}}, "🔴 Audio stream error: device lost", std::nullopt},
  };
  for (auto& c : cases) {
    **state.lock().value()->is_recording->lock() = false;
    // The previous row's capture must have seen the cleared flag before the next start raises it
    // again, or it would carry on with the new recording.
    std::this_thread::sleep_for(30ms);
    mic->set_microphone(c.mic);
    auto started = hotkey_recording::start_hotkey_recording(state, app, nullptr, nullptr);
    // A successful start is turned into nullopt, so one comparison covers both outcomes.
    EXPECT_EQ(started ? std::nullopt : std::optional(started.error()), c.start_error);
    // The flag is on exactly when the start succeeded. A stream that breaks later therefore leaves
    // it on, and the recording still has to be stopped.
    EXPECT_EQ(**state.lock().value()->is_recording->lock(), !c.start_error);
    EXPECT_TRUE(eventually([&] { return logs.contains(c.line); })) << c.line;
  }
  **state.lock().value()->is_recording->lock() = false;
  EXPECT_TRUE(eventually([&] { return mic->streams_open_now() == 0; }));
}

TEST_F(StartTest, PoisonedStateFailsBothCommands) {
  try {
    // The exception leaves the scope while the guard is held, which poisons the lock. Later
    // attempts to lock the state return an error instead of waiting or throwing.
    auto lock = state.lock();
    throw std::runtime_error("x");
  } catch (...) {
  }
  EXPECT_EQ(hotkey_recording::start_hotkey_recording(state, app, nullptr, nullptr).error(),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(hotkey_recording::is_hotkey_recording(state, nullptr).error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(logs.contains("🔴 Failed to lock hotkey state: poisoned lock: another task failed inside"));
}

}  // namespace
