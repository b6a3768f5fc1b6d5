#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>
#include <mutex>
#include <optional>

#include "host/pulse/pulse_audio_input.hpp"
#include "tests/support/capture_hold.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sound_servers.hpp"
#include "tests/support/spinning_threads.hpp"

using namespace std::chrono_literals;
using testing_support::SoundServer;
using testing_support::SoundServerOptions;

namespace {

double rms(const std::vector<int16_t>& samples) {
  double sum = 0;
  for (int16_t x : samples) sum += double(x) * x;
  return samples.empty() ? 0 : std::sqrt(sum / double(samples.size())) / 32767.0;
}

size_t program_clients() { return SoundServer::clients_named("Scrivlet"); }

// The capture is tried on both servers desktops run.
using Server = testing_support::SoundServerKind;

class RealSoundServer : public testing::TestWithParam<Server> {};

// A hold whose recording must be whole is timed from its first audio: a stream takes a while to
// open, and PipeWire's session manager links it to its source only after that (15-35 ms on a
// quiet machine, some 150 ms on a busy one; dictation_capture_bench measures it). What the
// microphone heard before is not the stream's to have.
const testing_support::HoldOptions kTimedHold{.from_first_audio = true};

// The recording holds everything said up to the release and nothing after it (but what the
// virtual microphone may render ahead of time, and `may_add`).
void expect_whole(const testing_support::CapturedHold& result, double may_add = 0) {
  EXPECT_LE(result.lost_at_end(), 0.03) << "held " << result.held_seconds << " s, captured "
                                        << result.timed_captured_seconds << " s of it";
  EXPECT_LE(result.beyond_release(), SoundServer::kFeedAheadSeconds + 0.05 + may_add)
      << "captured " << result.captured_seconds << " s in the " << result.since_start_seconds
      << " s from the start command to the stop";
}

std::string server_name(const testing::TestParamInfo<Server>& info) {
  return info.param == Server::pipewire ? "PipeWire" : "PulseAudio";
}

}  // namespace

// Starts this test's kind of server as `var`: skips the test when the machine cannot run it.
#define START_SERVER(var, ...)                                                                       \
  auto var = testing_support::start_sound_server(GetParam() __VA_OPT__(, ) __VA_ARGS__);                                     \
  if (!var->started()) GTEST_SKIP() << "no " << var->name() << " server could be started here";    \
  ASSERT_TRUE(var->ready()) << "the " << var->name() << " server started, but its microphone does not deliver"

INSTANTIATE_TEST_SUITE_P(Capture, RealSoundServer, testing::Values(Server::pulseaudio, Server::pipewire), server_name);

TEST_P(RealSoundServer, ChoosesAMicrophoneNeverASpeakersMonitor) {
  struct Case {
    const char* what;
    SoundServerOptions server;
    bool found;
  } cases[] = {
      {"the default source is a microphone", {.microphone = true}, true},
      {"the default source is a monitor, a microphone exists", {.microphone = true, .default_is_monitor = true}, true},
      {"only a speaker", {.microphone = false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    START_SERVER(server, c.server);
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
TEST_P(RealSoundServer, KeepsOneConnectionFromRecordingToRecording) {
  START_SERVER(server);
  {
    testing_support::CaptureRig rig;
    for (int i = 0; i < 3; ++i) {
      auto result = rig.hold(200ms, kTimedHold);
      ASSERT_TRUE(result);
      EXPECT_GT(result->captured_seconds, 0.1);
      EXPECT_EQ(program_clients(), 1u) << "after recording " << i;
    }
  }
  EXPECT_EQ(program_clients(), 0u);
}

// The microphone is chosen anew when the server's default source changes or a source comes or
// goes, though the connection stays.
TEST_P(RealSoundServer, FollowsTheDefaultMicrophoneBetweenRecordings) {
  START_SERVER(server);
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
  SoundServer::pactl(
      "load-module module-remap-source master=mic_feed.monitor source_name=other_mic "
      "source_properties=device.description=Other_Microphone");
  SoundServer::pactl("set-default-source other_mic");
  EXPECT_EQ(name_becomes("Other_Microphone"), "Other_Microphone");
  SoundServer::pactl("set-default-source speaker.monitor");
  SoundServer::pactl("unload-module module-remap-source");  // both microphones go
  EXPECT_EQ(name_becomes("none"), "none");
}

// The sound server stops (or is restarted) between two dictations: the recording without a
// server fails at its start, and the next one, with a server back, records again.
TEST_P(RealSoundServer, RecordsAgainAfterTheSoundServerCameBack) {
  std::optional<testing_support::CaptureRig> rig;  // made with the first server, so it connects to it
  testing_support::LogCapture logs;
  {
    START_SERVER(first);
    rig.emplace();
    auto result = rig->hold(200ms, kTimedHold);
    ASSERT_TRUE(result);
    EXPECT_GT(result->captured_seconds, 0.1);
  }
  setenv("PULSE_SERVER", "unix:/nonexistent/socket", 1);
  EXPECT_FALSE(rig->hold(200ms)) << "a start without a microphone must fail, not record nothing";
  EXPECT_TRUE(logs.contains("🔴 No input device available"));
  unsetenv("PULSE_SERVER");
  START_SERVER(second);
  auto again = rig->hold(300ms, kTimedHold);
  ASSERT_TRUE(again);
  expect_whole(*again);
  EXPECT_TRUE(again->snapshot.speech);
}

TEST(PulseAudioInput, NoServerMeansNoDevice) {
  setenv("PULSE_SERVER", "unix:/nonexistent/socket", 1);
  host::pulse::PulseAudioInput input;
  EXPECT_EQ(input.default_input_device(), nullptr);
  unsetenv("PULSE_SERVER");
}

// A real-time microphone hands over audio as it records: a stop must get everything up to the
// release, also for holds shorter than the server's default block of about two seconds. The
// recording keeps channel 0 of the microphone at its own rate (PipeWire offers a remapped source
// at its graph's rate, 48 kHz, whatever its master's).
TEST_P(RealSoundServer, TakesEverythingHeldFromARealTimeMicrophone) {
  struct Case {
    int rate, channels;
    std::vector<double> holds;
  } cases[] = {{48000, 2, {0.5, 1.5}}, {44100, 1, {0.5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    START_SERVER(server, {.rate = c.rate, .channels = c.channels});
    testing_support::CaptureRig rig;
    for (double hold : c.holds) {
      SCOPED_TRACE("held " + std::to_string(hold) + " s");
      auto result = rig.hold(std::chrono::duration<double>(hold), kTimedHold);
      ASSERT_TRUE(result);
      expect_whole(*result);
      EXPECT_EQ(result->snapshot.sample_rate, GetParam() == Server::pipewire ? 48000u : std::min(unsigned(c.rate), 48000u));
      EXPECT_EQ(result->snapshot.channels, 1);
      EXPECT_TRUE(result->snapshot.speech);
      EXPECT_NEAR(rms(result->snapshot.samples), 0.5 / std::sqrt(2.0), 0.05);  // the tone, not silence
    }
  }
}

// A faster microphone is recorded at 48 kHz, and one of more channels than the server's default
// positions cover (an array, an audio interface) opens too; channel 0 is what is kept.
TEST_P(RealSoundServer, RecordsMicrophonesOfAnyRateAndChannelCount) {
  struct Case {
    int rate, channels;
  } cases[] = {{192000, 2}, {48000, 8}, {44100, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    START_SERVER(server, {.rate = c.rate, .channels = c.channels});
    testing_support::CaptureRig rig;
    auto result = rig.hold(500ms, kTimedHold);
    ASSERT_TRUE(result);
    EXPECT_GT(result->captured_seconds, 0.2);
    EXPECT_EQ(result->snapshot.sample_rate, GetParam() == Server::pipewire ? 48000u : std::min(unsigned(c.rate), 48000u));
    EXPECT_EQ(result->snapshot.channels, 1);
    EXPECT_NEAR(rms(result->snapshot.samples), 0.5 / std::sqrt(2.0), 0.05);  // the tone, not silence
  }
}

// The same on a machine far busier than it has cores (as under the full test suite): the audio
// from before the release may reach us late, and must still all be kept; the capture thread may
// see the release late, and must not keep what came after it. (This test runs alone: its load
// is not for its neighbours.)
TEST_P(RealSoundServer, KeepsTheEndOfTheRecordingOnABusyMachine) {
  START_SERVER(server, {.rate = 48000, .channels = 2});
  testing_support::CaptureRig rig;
  testing_support::LogCapture logs;
  testing_support::SpinningThreads busy(10 * std::max(2u, std::thread::hardware_concurrency()));
  std::vector<testing_support::CapturedHold> holds;
  for (double hold : {0.5, 1.5, 0.5}) {
    if (auto result = rig.hold(std::chrono::duration<double>(hold), kTimedHold)) holds.push_back(std::move(*result));
  }
  busy.stop();
  ASSERT_EQ(holds.size(), 3u);
  for (const auto& result : holds) expect_whole(result);
  EXPECT_FALSE(logs.contains("⚠️ Audio capture did not end in time"));
}

// Bad luck at the release: the sound server stalls for 600 ms just as the key goes up, holding
// the last words. The stop waits for them (and errs toward keeping: what the server recorded
// during its stall may come along).
TEST_P(RealSoundServer, WaitsForTheLastWordsOfAStalledSoundServer) {
  START_SERVER(server, {.rate = 48000, .channels = 2});
  testing_support::CaptureRig rig;
  testing_support::LogCapture logs;
  std::thread stall;
  auto result = rig.hold(1s, {.from_first_audio = true, .at_release = [&] {
                                ::kill(server->server_pid(), SIGSTOP);
                                stall = std::thread([&] {
                                  std::this_thread::sleep_for(600ms);
                                  ::kill(server->server_pid(), SIGCONT);
                                });
                              }});
  stall.join();
  ASSERT_TRUE(result);
  expect_whole(*result, 0.6);
  EXPECT_GE(result->stop_ms, 500);  // it did wait
  EXPECT_FALSE(logs.contains("⚠️ Audio capture did not end in time"));
}

TEST_P(RealSoundServer, OnlyASpeakerRecordsNothing) {
  START_SERVER(server, {.microphone = false});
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
TEST_P(RealSoundServer, AMicrophoneGoneMidRecordingEndsTheCaptureOrMovesToAnotherMicrophone) {
  struct Case {
    const char* what;
    std::function<void(SoundServer&)> setup, take_away;
    std::optional<std::string> broken;  // a part of the reason; nullopt: records on
    bool ends_at_break = true;          // else at the release
    bool pulseaudio_only = false;
  } cases[] = {
      {"only the speakers' monitor is left", nullptr,
       [](SoundServer&) { ASSERT_TRUE(SoundServer::remove_source(SoundServer::kMicrophone)); },
       "which is not a microphone"},
      {"the server dies", nullptr, [](SoundServer& server) { ::kill(server.server_pid(), SIGKILL); },
       "Connection terminated"},
      // The stream stays and sends nothing: the stop finds its source still suspended. PipeWire
      // wakes the source at once without telling the stream, which then gets sound again or only
      // silence; that silence cannot be told from a quiet microphone, so it is not tried there.
      {"the source is suspended", nullptr,
       [](SoundServer&) { SoundServer::pactl(std::string("suspend-source ") + SoundServer::kMicrophone + " 1"); },
       "the sound server suspended it", false, true},
      {"another microphone is left",
       [](SoundServer&) {
         SoundServer::pactl(
             "load-module module-remap-source master=mic_feed.monitor source_name=other_mic channels=1 "
             "source_properties=device.description=Other_Microphone");
       },
       [](SoundServer&) { ASSERT_TRUE(SoundServer::remove_source(SoundServer::kMicrophone)); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pulseaudio_only && GetParam() == Server::pipewire) continue;
    START_SERVER(server);
    if (c.setup) c.setup(*server);
    testing_support::LogCapture logs;
    testing_support::CaptureRig rig;
    bool ended_before_release = false;
    double taken_away_s = 0;  // from the press; a busy machine takes a while to run pactl
    // The key stays down until the microphone is gone, however long that takes, and then long
    // enough for the capture to end at the break where it should.
    const auto pressed = std::chrono::steady_clock::now();
    auto result = rig.hold(700ms, {.from_first_audio = true, .before_release = [&] {
                                     c.take_away(*server);
                                     taken_away_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
                                     auto capture = (*rig.state().lock())->capture;
                                     ended_before_release = capture->wait_ended(c.ends_at_break ? 3000ms : 600ms);
                                   }});
    ASSERT_TRUE(result);
    if (c.broken) {
      ASSERT_TRUE(result->snapshot.broken);
      EXPECT_NE(result->snapshot.broken->find(*c.broken), std::string::npos) << *result->snapshot.broken;
      EXPECT_EQ(ended_before_release, c.ends_at_break) << "the capture waited for the release";
      // What came before the break, and nothing after it (timed from the start command: a slow
      // opening of the stream makes it less).
      EXPECT_GT(result->captured_seconds, 0.2);
      EXPECT_LT(result->captured_seconds, taken_away_s + SoundServer::kFeedAheadSeconds + 0.05);
      EXPECT_TRUE(logs.contains("🔴 Audio stream error: " + *result->snapshot.broken));
    } else {
      EXPECT_FALSE(result->snapshot.broken) << *result->snapshot.broken;
      EXPECT_FALSE(ended_before_release);
      // All but the moment the server took to move the recording.
      EXPECT_LE(result->lost_at_end(), 0.2);
      EXPECT_LE(result->beyond_release(), SoundServer::kFeedAheadSeconds + 0.05);
      if (!c.broken) {
        EXPECT_TRUE(logs.contains("🎤 Recording moved to another microphone: Other_Microphone"));
      }
    }
    EXPECT_NEAR(rms(result->snapshot.samples), 0.5 / std::sqrt(2.0), 0.05);  // the tone only, no monitor's silence
  }
}
