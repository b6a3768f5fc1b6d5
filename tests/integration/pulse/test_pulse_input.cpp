#include <gtest/gtest.h>

#include <atomic>
#include <signal.h>

#include <cmath>
#include <functional>
#include <thread>
#include <vector>
#include <mutex>
#include <optional>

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

size_t program_clients() { return PulseServer::clients_named("Scrivlet"); }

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

// The connection to the sound server outlives a recording (connecting anew would delay each
// start), is the only one however many recordings there are, and goes with the program's input.
TEST(PulseAudioInput, KeepsOneConnectionFromRecordingToRecording) {
  PulseServer server;
  if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could be started";
  {
    testing_support::CaptureRig rig;
    for (int i = 0; i < 3; ++i) {
      auto result = rig.hold(200ms);
      ASSERT_TRUE(result);
      EXPECT_GT(result->captured_seconds, 0.1);
      EXPECT_EQ(program_clients(), 1u) << "after recording " << i;
    }
  }
  EXPECT_EQ(program_clients(), 0u);
}

// The microphone is chosen anew when the server's default source changes or a source comes or
// goes, though the connection stays.
TEST(PulseAudioInput, FollowsTheDefaultMicrophoneBetweenRecordings) {
  PulseServer server;
  if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could be started";
  host::pulse::PulseAudioInput input;
  // The server tells its clients of a change after it answered pactl: asked again until then.
  auto name_becomes = [&input](const std::string& expected) {
    std::string name;
    for (auto give_up = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < give_up;) {
      auto device = input.default_input_device();
      name = device ? device->name().value() : std::string("none");
      if (name == expected) break;
      std::this_thread::sleep_for(20ms);
    }
    return name;
  };
  EXPECT_EQ(name_becomes("Test_Microphone"), "Test_Microphone");
  PulseServer::pactl(
      "load-module module-remap-source master=mic_feed.monitor source_name=other_mic "
      "source_properties=device.description=Other_Microphone");
  PulseServer::pactl("set-default-source other_mic");
  EXPECT_EQ(name_becomes("Other_Microphone"), "Other_Microphone");
  PulseServer::pactl("set-default-source speaker.monitor");
  PulseServer::pactl("unload-module module-remap-source");  // both microphones go
  EXPECT_EQ(name_becomes("none"), "none");
}

// The sound server stops (or is restarted) between two dictations: the recording without a
// server fails at its start, and the next one, with a server back, records again.
TEST(DictationCapture, RecordsAgainAfterTheSoundServerCameBack) {
  std::optional<testing_support::CaptureRig> rig;  // made with the first server, so it connects to it
  testing_support::LogCapture logs;
  {
    PulseServer first;
    if (!first.ready()) GTEST_SKIP() << "no PulseAudio server could be started";
    rig.emplace();
    auto result = rig->hold(200ms);
    ASSERT_TRUE(result);
    EXPECT_GT(result->captured_seconds, 0.1);
  }
  setenv("PULSE_SERVER", "unix:/nonexistent/socket", 1);
  EXPECT_FALSE(rig->hold(200ms)) << "a start without a microphone must fail, not record nothing";
  EXPECT_TRUE(logs.contains("🔴 No input device available"));
  unsetenv("PULSE_SERVER");
  PulseServer second;
  if (!second.ready()) GTEST_SKIP() << "no second PulseAudio server could be started";
  auto again = rig->hold(300ms);
  ASSERT_TRUE(again);
  EXPECT_NEAR(again->captured_seconds, again->held_seconds, 0.1);
  EXPECT_TRUE(again->snapshot.speech);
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

// The same on a machine far busier than it has cores (as under the full test suite): the audio
// from before the release may reach us late, and must still all be kept. Timed from the first
// audio, so a stream slow to start does not count here; the first buffer and a late-seen first
// audio may add a little.
TEST(DictationCapture, KeepsTheEndOfTheRecordingOnABusyMachine) {
  PulseServer server({.rate = 48000, .channels = 2});
  if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could be started";
  testing_support::CaptureRig rig;
  testing_support::LogCapture logs;
  std::atomic<bool> busy = true;
  std::vector<std::thread> burners;
  for (unsigned i = 0; i < 10 * std::max(2u, std::thread::hardware_concurrency()); ++i)
    burners.emplace_back([&busy] {
      volatile uint64_t x = 0;
      while (busy) x = x + 1;
    });
  std::vector<std::pair<double, double>> holds;  // held, captured
  for (double hold : {0.5, 1.5, 0.5}) {
    auto result = rig.hold(std::chrono::duration<double>(hold), {.from_first_audio = true});
    if (result) holds.emplace_back(result->held_seconds, result->captured_seconds);
  }
  busy = false;
  for (auto& t : burners) t.join();
  ASSERT_EQ(holds.size(), 3u);
  for (const auto& [held, captured] : holds) {
    EXPECT_GE(captured, held - 0.03) << "held " << held << " s, captured " << captured << " s";
    EXPECT_LE(captured, held + 0.3) << "held " << held << " s, captured " << captured << " s";
  }
  EXPECT_FALSE(logs.contains("⚠️ Audio capture did not end in time"));
}

// Bad luck at the release: the sound server stalls for 600 ms just as the key goes up, holding
// the last words. The stop waits for them (and errs toward keeping: what the server recorded
// during its stall may come along).
TEST(DictationCapture, WaitsForTheLastWordsOfAStalledSoundServer) {
  PulseServer server({.rate = 48000, .channels = 2});
  if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could be started";
  testing_support::CaptureRig rig;
  testing_support::LogCapture logs;
  std::thread stall;
  auto result = rig.hold(1s, {.from_first_audio = true, .at_release = [&] {
                                ::kill(server.server_pid(), SIGSTOP);
                                stall = std::thread([&] {
                                  std::this_thread::sleep_for(600ms);
                                  ::kill(server.server_pid(), SIGCONT);
                                });
                              }});
  stall.join();
  ASSERT_TRUE(result);
  EXPECT_GE(result->captured_seconds, result->held_seconds - 0.03);
  EXPECT_LE(result->captured_seconds, result->held_seconds + 0.6 + 0.3);
  EXPECT_GE(result->stop_ms, 500);  // it did wait
  EXPECT_FALSE(logs.contains("⚠️ Audio capture did not end in time"));
}

TEST(DictationCapture, OnlyASpeakerRecordsNothing) {
  PulseServer server({.microphone = false});
  if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could be started";
  testing_support::LogCapture logs;
  testing_support::CaptureRig rig;
  // The start fails with the reason and nothing counts as recording.
  EXPECT_FALSE(rig.hold(300ms));
  EXPECT_TRUE(logs.contains("🔴 No input device available"));
  EXPECT_FALSE(**(*rig.state().lock())->is_recording->lock());
}

// The microphone goes away while the key is held. The server moves the recording to its fallback
// source: a speakers' monitor is not the user, so that ends the recording with a reason, as does a
// server that dies (the capture ends at the break) or a source suspended until the release;
// another microphone records on. What came before is kept.
TEST(DictationCapture, AMicrophoneGoneMidRecordingEndsTheCaptureOrMovesToAnotherMicrophone) {
  struct Case {
    const char* what;
    std::function<void(PulseServer&)> setup, take_away;
    std::optional<std::string> broken;  // a part of the reason; nullopt: records on
    bool ends_at_break = true;          // else at the release
  } cases[] = {
      {"only the speakers' monitor is left", nullptr,
       [](PulseServer&) { ASSERT_TRUE(PulseServer::remove_source(PulseServer::kMicrophone)); },
       "which is not a microphone"},
      {"the server dies", nullptr, [](PulseServer& server) { ::kill(server.server_pid(), SIGKILL); },
       "Connection terminated"},
      // The stream stays and sends nothing: the stop finds its source still suspended.
      {"the source is suspended", nullptr,
       [](PulseServer&) { PulseServer::pactl(std::string("suspend-source ") + PulseServer::kMicrophone + " 1"); },
       "the sound server suspended it", false},
      {"another microphone is left",
       [](PulseServer&) {
         PulseServer::pactl(
             "load-module module-remap-source master=mic_feed.monitor source_name=other_mic "
             "source_properties=device.description=Other_Microphone");
       },
       [](PulseServer&) { ASSERT_TRUE(PulseServer::remove_source(PulseServer::kMicrophone)); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PulseServer server;
    if (!server.ready()) GTEST_SKIP() << "no PulseAudio server could be started";
    if (c.setup) c.setup(server);
    testing_support::LogCapture logs;
    testing_support::CaptureRig rig;
    bool ended_before_release = false;
    std::thread breaker([&] {
      std::this_thread::sleep_for(700ms);
      c.take_away(server);
      auto capture = (*rig.state().lock())->capture;
      ended_before_release = capture->wait_ended(600ms);
    });
    auto result = rig.hold(1500ms);
    breaker.join();
    ASSERT_TRUE(result);
    if (c.broken) {
      ASSERT_TRUE(result->snapshot.broken);
      EXPECT_NE(result->snapshot.broken->find(*c.broken), std::string::npos) << *result->snapshot.broken;
      EXPECT_EQ(ended_before_release, c.ends_at_break) << "the capture waited for the release";
      // What came before the break, and nothing after it (timed from the start command: a slow
      // opening of the stream makes it less).
      EXPECT_GT(result->captured_seconds, 0.2);
      EXPECT_LT(result->captured_seconds, 0.7 + 0.2);
      EXPECT_TRUE(logs.contains("🔴 Audio stream error: " + *result->snapshot.broken));
    } else {
      EXPECT_FALSE(result->snapshot.broken) << *result->snapshot.broken;
      EXPECT_FALSE(ended_before_release);
      EXPECT_NEAR(result->captured_seconds, result->held_seconds, 0.2);
      EXPECT_TRUE(logs.contains("🎤 Recording moved to another microphone: Other_Microphone"));
    }
    EXPECT_NEAR(rms(result->snapshot.samples), 0.5 / std::sqrt(2.0), 0.05);  // the tone only, no monitor's silence
  }
}
