// Audio files to 16 kHz mono floats: sample formats, channel 0, rate conversion, containers
// and codecs, damaged and hostile files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "../../support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "audio/decoder_module.hpp"
#include "audio/ffmpeg/sample_kind.hpp"
#include "audio/file_decoder.hpp"
#include "audio_fixtures.hpp"

namespace audio {
namespace {

using namespace audio_fixtures;
using testing_support::TempDir;

// Each value is widened to 64 bits and its low `bytes` bytes are kept, so one helper serves signed
// and unsigned samples: in two's complement -32768 at 2 bytes becomes 00 80, and 255 at 1 byte
// becomes FF.
std::string le_bytes(std::initializer_list<int64_t> samples, int bytes) {
  std::string out;
  for (int64_t s : samples) put_le(out, static_cast<uint64_t>(s), bytes);
  return out;
}

// Copies the samples as they lie in memory, so the bytes come out in the host's order. That equals
// the WAV order on a little-endian machine.
template <class T>
std::string raw_bytes(std::initializer_list<T> samples) {
  std::string out(samples.size() * sizeof(T), '\0');
  std::memcpy(out.data(), std::data(samples), out.size());
  return out;
}

TEST(LoadAudioFile, StoredSamplesBecomeFloatsByTheirFormat) {
  struct Case {
    const char* name;
    uint16_t tag;
    uint16_t bits;
    std::string data;
    std::vector<float> expected;
  };
  // Signed samples are divided by the largest positive value of their width, not by the power of
  // two above it. So 32767 gives exactly 1.0, while -32768 gives about -1.00003 and is not
  // clamped. At 32 bits the same overshoot is too small for a float and rounds to -1.0.
  const Case cases[] = {
      // Unsigned samples are not re-centred: silence (128) lands near 0.502.
      {"u8", kPcm, 8, le_bytes({128, 255, 0}, 1), {128.0f / 255.0f, 1.0f, 0.0f}},
      {"s16", kPcm, 16, le_bytes({32767, -32768, 16384}, 2), {1.0f, -32768.0f / 32767.0f, 16384.0f / 32767.0f}},
      {"s24", kPcm, 24, le_bytes({8388607, -8388607, 1}, 3), {1.0f, -1.0f, 1.0f / 8388607.0f}},
      {"s32", kPcm, 32, le_bytes({2147483647, -2147483648LL}, 4), {1.0f, -1.0f}},
      {"f32", kIeeeFloat, 32, raw_bytes<float>({0.25f, -1.5f}), {0.25f, -1.5f}},
      {"f64", kIeeeFloat, 64, raw_bytes<double>({0.1, -0.5}), {0.1f, -0.5f}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".wav");
    write_bytes(file, wav_bytes(c.tag, c.bits, 16000, 1, c.data));
    // The capture has to exist before the load it watches. Its scope is one pass of the loop,
    // which keeps each case's expectations to its own lines.
    testing_support::LogCapture log;
    auto samples = load_audio_file(file);
    ASSERT_TRUE(samples) << samples.error();
    // Exact comparison works because the files are already at 16 kHz: no filter touches the
    // samples, just one division or, for f64, one narrowing to float.
    EXPECT_EQ(*samples, c.expected);
    EXPECT_TRUE(log.contains(fmt::format("Loaded {} audio samples at 16000Hz", c.expected.size())));
    EXPECT_TRUE(log.contains(fmt::format("Loading audio file for Parakeet: \"{}\"", file.native())));
    for (const auto& line : log.lines()) EXPECT_FALSE(line.text.starts_with("Resampling from")) << line.text;
  }
}

// Formats the decoder widens or re-centres come back to the stored sample's own scale.
TEST(LoadAudioFile, CodecSampleKindsFollowTheStoredFormat) {
  struct Case {
    const char* name;
    SampleKind kind;
    std::string decoded;
    std::vector<float> expected;
  };
  // The kind tells how far to undo what the decoder did. S8 held as unsigned: 255 - 128 = 127,
  // over 127 is 1.0. U16 held as signed: 32767 + 32768 = 65535, over 65535 is 1.0. U24 sits in the
  // top three bytes: 0x7fffff00 plus 0x80000000 is 0xffffff00, shifted down by 8 it is 0xffffff,
  // full scale again. U32: 0 becomes 2147483648 of 4294967295, which rounds to 0.5.
  const Case cases[] = {
      {"s8 decoded as u8", SampleKind::S8, le_bytes({255, 0, 128}, 1), {1.0f, -128.0f / 127.0f, 0.0f}},
      {"u16 decoded as s16", SampleKind::U16, le_bytes({32767, -32768}, 2), {1.0f, 0.0f}},
      {"u24 decoded as s32", SampleKind::U24, le_bytes({0x7fffff00, -2147483648LL}, 4), {1.0f, 0.0f}},
      {"u32 decoded as s32", SampleKind::U32, le_bytes({0, -2147483648LL}, 4), {0.5f, 0.0f}},
      {"s64", SampleKind::S64, le_bytes({INT64_MIN}, 8), {-1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output must be sized beforehand: the conversion gets a bare pointer and a sample count,
    // with nothing to grow.
    std::vector<float> out(c.expected.size());
    convert_channel(c.kind, reinterpret_cast<const uint8_t*>(c.decoded.data()), out.size(), 1, out.data());
    EXPECT_EQ(out, c.expected);
  }
  // Interleaved data: every `stride`-th sample from the first.
  std::vector<float> out(3);
  const std::string stereo = le_bytes({1, 2, 3, 4, 5, 6}, 2);
  // The count is in output samples, not in input values: 3 samples at stride 2 read positions 0, 2
  // and 4, that is 1, 3 and 5.
  convert_channel(SampleKind::S16, reinterpret_cast<const uint8_t*>(stereo.data()), 3, 2, out.data());
  EXPECT_EQ(out, (std::vector<float>{1 / 32767.0f, 3 / 32767.0f, 5 / 32767.0f}));

  // FFmpeg's sample format alone is not enough to pick the scale. 24-bit FLAC arrives in 32-bit
  // integers, and signed 8-bit PCM arrives as U8, so the codec and the stored bit count decide
  // too. A codec without a stored bit count passes 0, and the float format settles it.
  EXPECT_EQ(sample_kind(AV_SAMPLE_FMT_S32P, AV_CODEC_ID_FLAC, 24), SampleKind::S24);
  EXPECT_EQ(sample_kind(AV_SAMPLE_FMT_S32, AV_CODEC_ID_PCM_S32LE, 32), SampleKind::S32);
  EXPECT_EQ(sample_kind(AV_SAMPLE_FMT_U8, AV_CODEC_ID_PCM_S8, 8), SampleKind::S8);
  EXPECT_EQ(sample_kind(AV_SAMPLE_FMT_FLTP, AV_CODEC_ID_AAC, 0), SampleKind::F32);
}

TEST(LoadAudioFile, KeepsOnlyTheFirstChannel) {
  TempDir dir;
  std::vector<int16_t> interleaved;
  // The other channels differ strongly from the first, so mixing shows up at once: the average of
  // 1000, -20000 and 7 is about -6331, not 1000.
  for (int i = 0; i < 100; ++i) interleaved.insert(interleaved.end(), {1000, -20000, 7});
  write_bytes(dir / "three.wav", wav_bytes(kPcm, 16, 16000, 3, s16_data(interleaved)));
  auto samples = load_audio_file(dir / "three.wav");
  ASSERT_TRUE(samples) << samples.error();
  EXPECT_EQ(*samples, std::vector<float>(100, 1000.0f / 32767.0f));
}

// Zero crossings and peak of the middle half second of a 16 kHz tone (codecs smear its
// abrupt start and end): the pitch survives the conversion and the louder channel is kept.
struct ToneShape {
  size_t crossings = 0;
  float peak = 0;
};
ToneShape middle_of(const std::vector<float>& s) {
  ToneShape shape;
  // Samples 4000 to 11999 are 0.25 s to 0.75 s at 16 kHz. Starting above 0 keeps `s[i - 1]` in
  // range, and a shorter input ends the loop early with fewer crossings. A tone of 440 Hz crosses
  // zero 880 times a second, hence 440 times here.
  for (size_t i = 4000; i < 12000 && i < s.size(); ++i) {
    if ((s[i - 1] < 0) != (s[i] < 0)) ++shape.crossings;
    shape.peak = std::max(shape.peak, std::abs(s[i]));
  }
  // Zero counts as non-negative in the crossing test, so a sample that lands exactly on zero does
  // not add a second crossing.
  return shape;
}

TEST(LoadAudioFile, ContainersAndCodecsAreDecodedAndConvertedTo16k) {
  TempDir dir;
  const double seconds = 1.0;
  // Writes a 16-bit source tone into the temporary folder and returns its path. Rate and channel
  // count are in the name, so the sources do not overwrite each other.
  auto wav_at = [&](uint32_t rate, int channels) {
    const fs::path file = dir / fmt::format("tone-{}-{}.wav", rate, channels);
    write_bytes(file, wav_bytes(kPcm, 16, rate, static_cast<uint16_t>(channels),
                                s16_data(to_s16(sine(440, rate, channels, seconds)))));
    return file;
  };
  struct Case {
    std::string name;
    uint32_t rate;
    std::function<std::string(const fs::path&)> make;  // empty text: made
  };
  const fs::path wav44 = wav_at(44100, 2), wav48 = wav_at(48000, 2), wav22 = wav_at(22050, 1), wav16 = wav_at(16000, 2);
  auto by_sox = [&](const fs::path& from, std::string options) {
    // The returned function outlives this call, so it captures by copy: a reference to `options`,
    // a parameter, would dangle by the time the loop runs it.
    return [=](const fs::path& to) -> std::string {
      if (!have_sox()) return "sox not installed";
      return sox_convert(from, options, to) ? "" : "sox failed";
    };
  };
  auto by_ffmpeg = [&](const char* container, const char* encoder, int rate) {
    return [=](const fs::path& to) { return encode_with_ffmpeg(to, container, encoder, rate, 2, sine(440, rate, 2, seconds)); };
  };
  // Nothing is encoded while the table is built. Each `make` runs in the loop below, once its
  // target path is known, and returns the reason when it could not produce the file.
  const Case cases[] = {
      {"stereo.wav", 44100, [&](const fs::path& to) { fs::copy_file(wav44, to); return std::string(); }},
      {"tone.flac", 48000, by_sox(wav48, "-b 24")},
      {"tone.ogg", 22050, by_sox(wav22, "")},
      {"tone.aiff", 16000, by_sox(wav16, "-b 8")},
      {"tone.caf", 48000, by_sox(wav48, "")},
      {"tone.m4a", 44100, by_ffmpeg("mp4", "aac", 44100)},
      {"tone.mp3", 44100, by_ffmpeg("mp3", "libmp3lame", 44100)},
      {"tone.mka", 44100, by_ffmpeg("matroska", "aac", 44100)},
      {"tone.aac", 44100, by_ffmpeg("adts", "aac", 44100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    // A fixture that cannot be made is a failure, not a silent skip, but the loop goes on so that
    // the remaining formats are still tested.
    if (std::string why = c.make(file); !why.empty()) {
      ADD_FAILURE() << "fixture not made: " << why;
      continue;
    }
    testing_support::LogCapture log;
    auto samples = load_audio_file(file);
    ASSERT_TRUE(samples) << samples.error();
    // Encoders add priming and padding of up to a few thousand samples.
    EXPECT_NEAR(static_cast<double>(samples->size()), 16000.0 * seconds, 1600.0);
    ToneShape shape = middle_of(*samples);
    // This catches a wrong or forgotten rate conversion: 44.1 kHz samples taken as 16 kHz would
    // show 880 * 8000 / 44100, about 160 crossings, instead of 440.
    EXPECT_NEAR(static_cast<double>(shape.crossings), 440.0, 4.0);
    // The tolerance leaves room for lossy codecs and 8-bit rounding, yet excludes both the right
    // channel's 0.25 and 0.375, the mean of the two peaks.
    EXPECT_NEAR(shape.peak, 0.5f, 0.06f) << "the left channel (0.5) and not the right (0.25)";
    // Checked in both directions: the message must appear for every other rate and must be absent
    // at 16000, which the AIFF case covers.
    EXPECT_EQ(log.contains(fmt::format("Resampling from {}Hz to 16kHz", c.rate)), c.rate != 16000);
  }
}

// The inputs fail at successive stages: opening, probing, finding a track, creating the decoder
// and checking the rate. Each message is compared whole, so it also tells which stage refused the
// file.
TEST(LoadAudioFile, FailuresCarryTheirMessages) {
  TempDir dir;
  fs::create_directory(dir / "folder.wav");
  // Asserted because a pipe that was not created would go unnoticed: a missing file yields the
  // same message, and the case would pass without testing a pipe.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  write_bytes(dir / "empty.wav", "");
  write_bytes(dir / "notes.mp3", "These are notes, not sound.\nSecond line of text.\n");
  write_bytes(dir / "noise.wav", std::string(4096, '\x5a'));
  // The container itself is well formed, so this file gets past probing. Its codec tag is what
  // leaves it without a usable track.
  write_bytes(dir / "unknown-codec.wav", wav_bytes(0x7777, 16, 16000, 1, s16_data({1, 2, 3, 4})));
  // Windows Media Audio with no block alignment: known codec, decoder refuses to start.
  write_bytes(dir / "no-decoder.wav", wav_bytes(0x0161, 0, 16000, 1, std::string(512, '\1')));
  // At 1 Hz these 16,000 samples also last 16,000 s, more than the two hours allowed. The expected
  // message therefore fixes the order too: the rate is refused before the length is.
  write_bytes(dir / "one-hertz.wav", wav_bytes(kPcm, 16, 1, 1, s16_data(std::vector<int16_t>(16000, 100))));
  write_bytes(dir / "playlist.m3u8", "#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n");
  const std::pair<const char*, const char*> cases[] = {
      {"missing.wav", "Failed to open audio file"},
      {"folder.wav", "Failed to open audio file"},
      {"pipe.wav", "Failed to open audio file"},  // would block: refused, not waited on
      {"empty.wav", "Failed to probe audio format"},
      {"notes.mp3", "Failed to probe audio format"},
      {"noise.wav", "Failed to probe audio format"},
      {"playlist.m3u8", "Failed to probe audio format"},  // no format that opens other files
      {"unknown-codec.wav", "No audio track found"},
      {"no-decoder.wav", "Failed to create decoder"},
      // 32 KB that would resample to 256 M samples
      {"one-hertz.wav", "Unsupported sample rate: 1Hz (at least 1000Hz is needed)"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    auto samples = load_audio_file(dir / name);
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error(), message);
  }
}

// The decoder module is loaded on first use; one that is missing or broken makes decoding fail
// with the loader's reason, naming the file.
TEST(DecoderModule, LoadFailuresNameTheFileAndTheReason) {
  TempDir dir;
  write_bytes(dir / "text.so", "not a library\n");
  const std::string absent = (dir / "absent.so").native();
  const std::string text = (dir / "text.so").native();
  struct Case {
    std::vector<fs::path> candidates;
    std::vector<std::string> parts;
  };
  // For the text file the loader's own wording is left open and just the path and colon are
  // required. "libm.so.6" has no slash, so the dynamic loader finds it on its search path; it
  // loads properly and fails later, at the symbol lookup.
  const Case cases[] = {
      {{absent}, {absent + ": cannot open shared object file"}},
      {{text}, {text + ": "}},
      // Every place tried is named.
      {{absent, text}, {absent + ": cannot open shared object file", "; " + text + ": "}},
      // A library that is not the module.
      {{"libm.so.6"}, {std::string("undefined symbol: ") + SCRIVLET_DECODE_AUDIO_FILE_SYMBOL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidates.front());
    auto module = load_decoder_module(c.candidates);
    ASSERT_FALSE(module);
    EXPECT_TRUE(module.error().starts_with("Failed to load audio decoder: ")) << module.error();
    for (const auto& part : c.parts) EXPECT_NE(module.error().find(part), std::string::npos) << module.error();
  }
  // A place that fails does not hide a later one that loads.
  std::vector<fs::path> candidates = decoder_module_candidates();
  // The absent path goes in front, which moves the first regular candidate to index 1. The final
  // check expects that one to load, so the decoder module must be built and in place for this
  // test.
  candidates.insert(candidates.begin(), absent);
  auto module = load_decoder_module(candidates);
  ASSERT_TRUE(module) << module.error();
  EXPECT_EQ(module->path, candidates[1]);
}

// In a fresh process (the module is loaded once per process) pointed at no module.
TEST(DecoderModule, DecodingWithoutTheModuleFails) {
  // The "fast" style merely forks, and the child would inherit a module that an earlier test had
  // already loaded. "threadsafe" runs the test binary again, so the load happens after the
  // variable is set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit codes are turned round: 0 means that decoding failed as expected, 1 that it
  // succeeded. The error goes to stderr because that is the stream the death test matches against.
  EXPECT_EXIT(
      {
        ::setenv("SCRIVLET_AUDIO_DECODER", "/nonexistent/scrivlet-audio-decoder.so", 1);
        auto samples = load_audio_file(speech_clip());
        std::fputs(samples ? "decoded" : samples.error().c_str(), stderr);
        std::exit(samples ? 1 : 0);
      },
      testing::ExitedWithCode(0),
      "Failed to load audio decoder: /nonexistent/scrivlet-audio-decoder.so: cannot open shared object file");
}

TEST(LoadAudioFile, TruncatedFilesDecodeUpToTheirEnd) {
  TempDir dir;
  std::vector<int16_t> half(800, 1234);
  // The last argument, 32000, overstates the data: the 800 samples take 1600 bytes. The loader has
  // to return what is there instead of failing or padding to the stated size.
  write_bytes(dir / "short.wav", wav_bytes(kPcm, 16, 16000, 1, s16_data(half), 32000));
  auto wav = load_audio_file(dir / "short.wav");
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav->size(), 800u);

  // Two seconds at 16 kHz are 32,000 samples, so half of the bytes should give about 16,000. The
  // bounds below are wide because headers, encoder padding and a frame cut in two shift the exact
  // count.
  ASSERT_TRUE(encode_with_ffmpeg(dir / "whole.mp3", "mp3", "libmp3lame", 16000, 2, sine(440, 16000, 2, 2.0)).empty());
  std::string bytes;
  {
    std::ifstream in(dir / "whole.mp3", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  write_bytes(dir / "cut.mp3", bytes.substr(0, bytes.size() / 2));
  auto cut = load_audio_file(dir / "cut.mp3");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_GT(cut->size(), 10000u);
  EXPECT_LT(cut->size(), 22000u);
}

// Damaged copies of valid files must end in samples or an error, never a crash or a hang.
TEST(LoadAudioFile, DamagedFilesNeverCrash) {
  TempDir dir;
  const auto tone = sine(440, 16000, 2, 0.3);
  // The order matters: the encoding calls below address these paths by index, and the two sox
  // files, when available, become entries 4 and 5.
  std::vector<fs::path> originals{dir / "a.wav", dir / "a.m4a", dir / "a.mp3", dir / "a.mka"};
  write_bytes(originals[0], wav_bytes(kPcm, 16, 16000, 2, s16_data(to_s16(tone))));
  ASSERT_EQ(encode_with_ffmpeg(originals[1], "mp4", "aac", 16000, 2, tone), "");
  ASSERT_EQ(encode_with_ffmpeg(originals[2], "mp3", "libmp3lame", 16000, 2, tone), "");
  ASSERT_EQ(encode_with_ffmpeg(originals[3], "matroska", "aac", 16000, 2, tone), "");
  if (have_sox()) {
    originals.push_back(dir / "a.flac");
    originals.push_back(dir / "a.ogg");
    ASSERT_TRUE(sox_convert(originals[0], "", originals[4]));
    ASSERT_TRUE(sox_convert(originals[0], "", originals[5]));
  }
  // A fixed seed repeats the same damage for the same originals, so a crash can be reproduced.
  std::mt19937 rng(20261217);
  for (const fs::path& original : originals) {
    std::ifstream in(original, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    for (int round = 0; round < 150; ++round) {
      std::string damaged = bytes;
      const int flips = 1 + static_cast<int>(rng() % 16);
      for (int f = 0; f < flips; ++f) {
        // Damage lands mostly in the headers, where lengths and counts live.
        const size_t span = rng() % 2 ? std::min<size_t>(damaged.size(), 256) : damaged.size();
        damaged[rng() % span] = static_cast<char>(rng());
      }
      // Every tenth round also cuts the file, to anything from 0 bytes to one less than its full
      // size. The cut must follow the overwriting: on an emptied string `span` would be 0 and the
      // modulo would divide by zero.
      if (round % 10 == 0) damaged.resize(rng() % damaged.size());
      // The extension is kept so that the name still fits the content. Each round overwrites the
      // previous file.
      const fs::path file = dir / ("damaged" + original.extension().native());
      write_bytes(file, damaged);
      auto samples = load_audio_file(file);
      if (samples) {
        // Even a corrupted length or rate may not yield more than 7200 * 16000 = 115,200,000
        // samples, with one sample of slack.
        EXPECT_LE(samples->size(), size_t{kMaxFileSeconds} * 16000 + 1);
      } else {
        EXPECT_FALSE(samples.error().empty());
      }
    }
  }
}

TEST(LoadAudioFile, DecodedLengthIsBounded) {
  TempDir dir;
  // 17 million samples at the lowest rate taken: 4 h 43 min, stated in the header.
  write_bytes(dir / "slow.wav", wav_bytes(kPcm, 16, 1000, 1, s16_data(std::vector<int16_t>(17'000'000, 5))));
  // 17,000,000 samples at 1000 Hz are 17,000 s, or 4 h 43 min 20 s; the message drops the seconds.
  auto samples = load_audio_file(dir / "slow.wav");
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error(), "Audio file too long: 4 h 43 min of audio, at most 2 h can be transcribed");
  EXPECT_EQ(kMaxFileSeconds, 7200u);
}

// Hours of compressed silence fit in a few megabytes: refused by the length the file states,
// and by the decoded length where the file states none.
TEST(LoadAudioFile, HoursOfCompressedSilenceAreRefusedUpFront) {
  if (!have_sox()) GTEST_SKIP() << "sox is not installed";
  TempDir dir;
  ASSERT_EQ(std::system(("sox -n -r 1000 -c 1 -b 16 '" + (dir / "silence.flac").native() +
                         "' trim 0 2:30:00 2>/dev/null").c_str()), 0);
  EXPECT_LT(fs::file_size(dir / "silence.flac"), 20u << 20);
  auto samples = load_audio_file(dir / "silence.flac");
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error(), "Audio file too long: 2 h 30 min of audio, at most 2 h can be transcribed");

  // The same as raw FLAC frames piped without a length: decoding stops at the bound.
  ASSERT_EQ(std::system(("sox '" + (dir / "silence.flac").native() + "' -t raw - 2>/dev/null | sox -t raw -r 1000 "
                         "-c 1 -b 16 -e signed - -t flac - 2>/dev/null > '" + (dir / "streamed.flac").native() + "'").c_str()),
            0);
  auto streamed = load_audio_file(dir / "streamed.flac");
  ASSERT_FALSE(streamed);
  // The total is not fixed here as it is for a stated length, so just the start of the message is
  // compared.
  EXPECT_THAT(streamed.error(), testing::StartsWith("Audio file too long: "));
}

// The bound is two hours at every rate: a high rate is not refused sooner for its sample count,
// and exactly two hours pass, stated in the header or only counted while decoding, where a
// second more does not.
TEST(LoadAudioFile, LengthIsBoundedByDurationAtAnyRate) {
  TempDir dir;
  struct Case {
    uint32_t rate;
    uint64_t seconds;
    bool stated;
    size_t samples_at_16k;  // 0: refused
  };
  // The first case holds 600,000 * 480 = 288,000,000 stored samples, more than twice the
  // 115,200,000 of two hours at 16 kHz, yet lasts eight minutes. A limit on the raw sample count
  // would wrongly refuse it.
  for (const Case& c : {Case{600000, 8 * 60, true, 8 * 60 * 16000}, Case{16000, 7200, true, 7200 * 16000},
                        Case{16000, 7200, false, 7200 * 16000}, Case{16000, 7201, true, 0}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.seconds << " s, length " << (c.stated ? "stated" : "unstated"));
    write_bytes(dir / "silence.flac", silent_flac(c.rate, c.rate * c.seconds, c.stated));
    auto samples = load_audio_file(dir / "silence.flac");
    if (c.samples_at_16k == 0) {
      ASSERT_FALSE(samples);
      // Cut to whole minutes, 7201 s would read "2 h 0 min", the same as the limit; the message
      // says "more than 2 h" instead.
      EXPECT_EQ(samples.error(), "Audio file too long: more than 2 h of audio, at most 2 h can be transcribed");
    } else {
      ASSERT_TRUE(samples) << samples.error();
      EXPECT_EQ(samples->size(), c.samples_at_16k);
    }
  }
}

TEST(LoadAudioFile, SpeechClipKeepsEveryStoredSample) {
  const fs::path clip = speech_clip();
  ASSERT_TRUE(fs::exists(clip)) << clip;
  std::ifstream in(clip, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // Skips the four letters of the chunk name and its 4-byte size, so `data_at` is the first sample
  // byte and the size sits just before it. The first "data" in the file is taken for the chunk
  // name.
  const size_t data_at = bytes.find("data") + 8;
  uint32_t data_size;
  std::memcpy(&data_size, bytes.data() + data_at - 4, 4);
  // The smaller of the stated size and the bytes really present is used, then halved for 16-bit
  // samples. Comparing this count with the result assumes a mono clip at 16 kHz.
  const size_t stored = std::min<size_t>(data_size, bytes.size() - data_at) / 2;

  testing_support::LogCapture log;
  auto samples = load_audio_file(clip);
  ASSERT_TRUE(samples) << samples.error();
  ASSERT_EQ(samples->size(), stored);
  // First, middle and last sample are enough to expose a shift, a dropped block or a lost tail.
  // `stored - 1` needs a clip that is not empty.
  for (size_t i : {size_t{0}, stored / 2, stored - 1}) {
    int16_t s;
    std::memcpy(&s, bytes.data() + data_at + 2 * i, 2);
    EXPECT_EQ((*samples)[i], static_cast<float>(s) / 32767.0f) << i;
  }
  for (const auto& line : log.lines()) EXPECT_FALSE(line.text.starts_with("Resampling from")) << line.text;
}

}  // namespace
}  // namespace audio
