/*
 * What happens to samples between the microphone and the transcription is checked here: float
 * input is converted to 16 bits, reduced to channel 0, marked as speech when loud enough, limited
 * in length and finally trimmed of silence. The lower-level functions are called directly. The
 * last two tests run the whole capture thread on a fake microphone, with the test owning the state
 * that the thread shares.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "host/fake/fake_audio.hpp"
#include "hotkey_recording/capture.hpp"
#include "hotkey_recording/trim.hpp"
#include "tests/support/log_capture.hpp"

using hotkey_recording::trim_silence;

// A sample is loud when its magnitude exceeds 500, and 800 samples are kept around the loud part.
// One loud sample at 1000 keeps 200 up to 1800, while one at 100 would start at -700 and is
// clamped to 0. The value -32768 is a case of its own, as its magnitude does not fit in int16_t.
TEST(TrimSilence, KeepsTheLoudPartWithMargins) {
  struct Case {
    std::vector<int16_t> samples;
    // Half-open range: end is one past the last sample kept.
    size_t start, end;
  };
  auto with = [](size_t n, std::vector<std::pair<size_t, int16_t>> loud) {
    std::vector<int16_t> v(n, 0);
    for (auto [i, x] : loud) v[i] = x;
    return v;
  };
  Case cases[] = {
      {with(3000, {{1000, 600}}), 200, 1800},
      {with(5000, {{100, 700}}), 0, 900},
      {with(2000, {{1999, -501}}), 1199, 2000},
      {with(2000, {{500, -32768}}), 0, 1300},
      {with(4000, {{0, 500}, {10, -500}, {3999, 500}}), 0, 4000},  // nothing loud: whole input
      {{}, 0, 0},
  };
  for (const auto& c : cases) {
    auto out = trim_silence(c.samples);
    ASSERT_EQ(out.size(), c.end - c.start);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), c.samples.begin() + c.start));
  }
}

// The factor is 32767 for both signs, so -1.0 gives -32767. Only input beyond the range reaches
// -32768: -1.5 scales to -49150.5 and is limited. NaN has no integer value and must become 0.
TEST(Capture, SamplesBecomeSixteenBitByTruncation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{1.5f, 32767}, {-1.5f, -32768}, {nan, 0}, {-1.0f, -32767}, {0.25f, 8191}, {1.0f, 32767}, {0.5f, 16383}};
  for (const auto& c : cases) EXPECT_EQ(hotkey_recording::to_i16(c.in), c.out) << c.in;
}

TEST(Capture, SpeechIsMarkedOncePerRecordingAboveTheEnergyThreshold) {
  auto state = hotkey_recording::HotkeyState::create();
  **state.is_recording->lock() = true;
  testing_support::LogCapture logs;
  // mean square exactly 0.00001 is not speech (computed in single precision like the callback)
  float quiet = std::sqrt(0.00001f);
  std::vector<float> at_threshold(4, quiet);
  float sum = 0;
  for (float x : at_threshold) sum += x * x;
  // Rounding may push the mean square above the threshold on some platforms. The input would then
  // count as speech and the check below would mean nothing.
  if (sum / 4.0f > 0.00001f) GTEST_SKIP() << "threshold not representable exactly";
  hotkey_recording::handle_input_data(at_threshold, state.is_recording, state.audio_buffer, state.speech_detected);
  EXPECT_FALSE(**state.speech_detected->lock());

  std::vector<float> loud = {0.5f, -0.5f};
  hotkey_recording::handle_input_data(loud, state.is_recording, state.audio_buffer, state.speech_detected);
  hotkey_recording::handle_input_data(loud, state.is_recording, state.audio_buffer, state.speech_detected);
  EXPECT_TRUE(**state.speech_detected->lock());
  // The energy is the mean square, (0.25 + 0.25) / 2 = 0.25. The second loud buffer logs nothing,
  // because the flag is already set.
  EXPECT_EQ(logs.count("🎤 Speech detected (energy: 0.250000)"), 1u);
  // Quiet input is stored as well: 4 samples at the threshold plus twice 2 loud ones make 8. The
  // speech flag does not decide what is kept.
  EXPECT_EQ(state.audio_buffer->lock().value()->size(), 8u);

  // A callback without samples must neither fail nor add anything; the size checked at the end
  // covers this call too.
  hotkey_recording::handle_input_data({}, state.is_recording, state.audio_buffer, state.speech_detected);
  **state.is_recording->lock() = false;
  hotkey_recording::handle_input_data(loud, state.is_recording, state.audio_buffer, state.speech_detected);
  EXPECT_EQ(state.audio_buffer->lock().value()->size(), 8u);  // dropped after the stop
}

// A key that sticks: the capture keeps the first `max_length` of audio, says so once, closes the
// microphone, and leaves the recording on for its stop to transcribe what was kept.
TEST(Capture, AStuckKeyRecordsUpToTheLengthLimitAndKeepsIt) {
  // The microphone offers 5 × 700 = 3500 samples at 1000 Hz, and the 2 s limit allows 2000. Two
  // buffers give 1400, so the limit falls inside the third, of which 600 samples are kept.
  auto mic = std::make_shared<host::fake::FakeAudioInput>(
      host::fake::FakeMicrophone{.config = {1000, 1}, .buffers = std::vector<std::vector<float>>(5, std::vector<float>(700, 0.5f))});
  auto state = hotkey_recording::HotkeyState::create();
  **state.is_recording->lock() = true;
  // Must be set before the thread starts: std::thread copies the state, and a session assigned
  // later would not reach that copy.
  state.capture = std::make_shared<hotkey_recording::CaptureSession>();
  testing_support::LogCapture logs;
  std::thread capture(hotkey_recording::audio_capture_thread, mic, state, std::chrono::seconds(2));
  // The recording flag is still on here, so the capture can only have ended by itself.
  EXPECT_TRUE(state.capture->wait_ended(std::chrono::seconds(10)));
  capture.join();
  EXPECT_TRUE(**state.is_recording->lock());
  EXPECT_EQ(state.audio_buffer->lock().value()->size(), 2000u);
  EXPECT_EQ(logs.count("⚠️ Recording reached its length limit; nothing after this is recorded"), 1u);
  EXPECT_EQ(mic->streams_open_now(), 0);
}

// Whatever the microphone's channels and rate, the recording keeps channel 0 alone (the one
// transcribed) at no more than 48 kHz: a 192 kHz stereo or a 32-channel microphone grows the
// buffer no faster than a 48 kHz mono one.
TEST(Capture, KeepsChannelZeroAtAtMostFortyEightKilohertz) {
  struct Case {
    host::AudioConfig microphone;
    uint32_t recorded_rate;
  } cases[] = {{{48000, 2}, 48000}, {{192000, 2}, 48000}, {{96000, 8}, 48000}, {{44100, 32}, 44100}, {{16000, 1}, 16000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.microphone.sample_rate << " Hz, " << c.microphone.channels << " channels");
    // Only the rate is lowered. The channel count is passed on as it is, because channel 0 is
    // picked out later, from the interleaved frames.
    const auto asked = hotkey_recording::capture_config(c.microphone);
    EXPECT_EQ(asked.sample_rate, c.recorded_rate);
    EXPECT_EQ(asked.channels, c.microphone.channels);

    // 300 frames: channel 0 at 0.5, every other channel at -0.25.
    std::vector<float> frames;
    for (int i = 0; i < 300; ++i)
      for (int ch = 0; ch < c.microphone.channels; ++ch) frames.push_back(ch == 0 ? 0.5f : -0.25f);
    auto mic = std::make_shared<host::fake::FakeAudioInput>(
        host::fake::FakeMicrophone{.config = c.microphone, .buffers = {frames}});
    auto state = hotkey_recording::HotkeyState::create();
    **state.is_recording->lock() = true;
    state.capture = std::make_shared<hotkey_recording::CaptureSession>();
    std::thread capture(hotkey_recording::audio_capture_thread, mic, state, hotkey_recording::kMaxRecordingLength);
    // Waits at most about 5 s. If samples are missing, the loop gives up and the comparison at the
    // end fails instead of the test hanging.
    for (int i = 0; i < 500 && state.audio_buffer->lock().value()->size() < 300; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    **state.is_recording->lock() = false;
    // The thread ends only after the flag is cleared, and joining it means that nothing writes to
    // the state while it is compared.
    capture.join();
    EXPECT_EQ(**state.sample_rate->lock(), c.recorded_rate);
    EXPECT_EQ(**state.channels->lock(), 1);
    // 300 frames in give 300 samples out even for the 192 kHz microphone, so the lower rate comes
    // from the stream that was asked for and not from dropping samples. Mixing in the channels at
    // -0.25 would change the value.
    EXPECT_EQ(*state.audio_buffer->lock().value(), std::vector<int16_t>(300, hotkey_recording::to_i16(0.5f)));
  }
}
