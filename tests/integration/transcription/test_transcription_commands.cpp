// The transcription commands through the real command table, with the engine and the storage
// registered the way start-up registers them, on the random-weight fixture models.
#include <gtest/gtest.h>

#include "../../support/log_capture.hpp"
#include "../../unit/audio_decode/audio_fixtures.hpp"
#include "tests/support/invoke.hpp"
#include "tests/support/temp_dir.hpp"
#include "audio/commands.hpp"
#include "audio/processor.hpp"
#include "common/debug_quote.hpp"
#include "common/guarded.hpp"
#include "host/fake/fake_app.hpp"
#include "ipc/command_table.hpp"
#include "storage/storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace audio_fixtures;
using ipc::Json;
using testing_support::TempDir;
using GuardedProcessor = common::Guarded<audio::AudioProcessor>;

// Only builds the path. A missing fixture shows up later, when the load command is given the path.
fs::path fixture_model(const char* name) { return whisper::testing::fixtures_dir() / "models" / name; }

// A file that cannot be opened reads as an empty string, not as an error, so a comparison with the
// non-empty tone_wav() also fails when the file is missing.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Half a second of a 16-bit tone at 16 kHz: short enough for a quick decode.
const std::string& tone_wav() {
  // Built once and shared by the tests. 0.5 s at 16000 samples a second in one channel is 8000
  // samples, or 16000 bytes of audio after the WAV header.
  static const std::string bytes = wav_bytes(kPcm, 16, 16000, 1, s16_data(to_s16(sine(440, 16000, 1, 0.5))));
  return bytes;
}

// Upload bytes travel as a JSON array of numbers from 0 to 255. The loop variable must be
// unsigned: with a signed char the byte 0xff would be sent as -1 instead of 255.
Json byte_array(const std::string& bytes) {
  Json out = Json::array();
  for (unsigned char b : bytes) out.push_back(b);
  return out;
}

// Each test gets its own temporary home, storage, engine and command table, so files, a loaded
// model or a poisoned lock cannot carry over to the next test.
class TranscriptionCommandsTest : public ::testing::Test {
 protected:
  // Runs after the members are initialised, so the engine already exists here, while storage is
  // filled in from the new directory. Both are handed to the app's services before a command can
  // be invoked. EXPECT is used because ASSERT returns from the function, which a constructor does
  // not allow.
  TranscriptionCommandsTest() : table(runtime) {
    auto created = storage::StorageManager::create_in(home / "Documents");
    EXPECT_TRUE(created) << created.error();
    storage = *created;
    app.services().manage(storage);
    app.services().manage(engine);
    audio::register_audio_commands(table);
  }

  // Keeps the reply as a value or an error, for tests that look inside the JSON. Use call() where
  // comparing one string is enough.
  ipc::Reply invoke(const std::string& name, Json args = Json::object()) {
    return testing_support::invoke(table, app, runtime, name, std::move(args));
  }
  // The reply's JSON text, or "error: " and the message.
  std::string call(const std::string& name, Json args = Json::object()) {
    // Success is JSON text, so a command without a result gives "null" and a string keeps its
    // quotes. No JSON text begins with "error: ", so the two outcomes cannot be confused.
    auto reply = invoke(name, std::move(args));
    return reply ? reply->dump() : "error: " + reply.error();
  }
  std::string upload(const char* command, const std::string& name, const std::string& bytes = tone_wav()) {
    return call(command, {{"fileName", name}, {"fileBytes", byte_array(bytes)}});
  }

  // Call through ASSERT_NO_FATAL_FAILURE: a failed load ends the test.
  void load_fixture_model() {
    // A failed ASSERT leaves only this function; the macro around the call is what stops the test
    // itself.
    ASSERT_EQ(call("load_whisper_model", {{"modelPath", fixture_model("micro-en-f16.bin").native()}}), "null");
  }

  std::vector<std::string> audio_files() const {
    std::vector<std::string> names;
    // Directory order is unspecified, hence the sort below. It compares bytes: capitals come
    // before small letters, and '-' before '.', so "talk-1.wav" precedes "talk.wav". Expected
    // lists must be written in that order.
    for (const auto& entry : fs::directory_iterator(storage->audio_dir())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are destroyed in reverse order, so the directory is declared first and outlives the
  // storage that works in it.
  TempDir home;
  host::fake::FakeApp app;
  // Must stay above table, which is constructed from it and is destroyed before it.
  ipc::TaskRuntime runtime;
  ipc::CommandTable table;
  std::shared_ptr<storage::StorageManager> storage;
  // The test keeps its own reference to the engine the commands use, so it can read the model name
  // or poison the lock directly.
  std::shared_ptr<GuardedProcessor> engine = std::make_shared<GuardedProcessor>();
};

TEST_F(TranscriptionCommandsTest, EveryCommandIsATask) {
  for (const char* name : {"transcribe_audio_bytes", "transcribe_audio_bytes_quick", "transcribe_audio_file",
                           "load_whisper_model", "is_whisper_loaded"})
    EXPECT_EQ(table.kind_of(name), ipc::CommandTable::Kind::task) << name;
  // A newly registered command breaks this count until it is added here and to the list above.
  EXPECT_EQ(table.size(), 5u);
}

TEST_F(TranscriptionCommandsTest, ModelLoadsAndFailedLoadsKeepThePreviousState) {
  WHISPER_REQUIRE_FIXTURES();
  write_bytes(home / "not-a-model.bin", "hello");
  EXPECT_EQ(call("is_whisper_loaded"), "false");
  EXPECT_EQ(call("load_whisper_model", {{"modelPath", (home / "not-a-model.bin").native()}}),
            "error: Failed to create Whisper context");
  EXPECT_EQ(call("is_whisper_loaded"), "false");

  EXPECT_EQ(call("load_whisper_model", {{"modelPath", fixture_model("micro-f16.bin").native()}}), "null");
  EXPECT_EQ(call("is_whisper_loaded"), "true");
  // This load fails while a model is present, unlike the first failure, which had nothing to keep.
  EXPECT_EQ(call("load_whisper_model", {{"modelPath", (whisper::testing::fixtures_dir() / "corrupt" /
                                                       "truncated-header.bin").native()}}),
            "error: Failed to create Whisper context");
  EXPECT_EQ(call("is_whisper_loaded"), "true");
  // is_whisper_loaded would answer true for any model; the name shows that the first one is still
  // in place.
  EXPECT_EQ((*engine->lock())->model_name(), "micro-f16.bin");
}

TEST_F(TranscriptionCommandsTest, WithoutAModelUploadsStayAndNothingIsDecoded) {
  // The upload is written before the model is checked. Even a "recording_" name stays on disk
  // here, because the deletion belongs to a successful transcription.
  EXPECT_EQ(upload("transcribe_audio_bytes", "recording_1.wav"), "error: Whisper model not loaded");
  EXPECT_EQ(upload("transcribe_audio_bytes_quick", "quick.wav"), "error: Whisper model not loaded");
  EXPECT_EQ(audio_files(), (std::vector<std::string>{"quick.wav", "recording_1.wav"}));
  EXPECT_EQ(read_all(storage->audio_dir() / "recording_1.wav"), tone_wav());
  // The file does not exist, yet the answer is about the model: that check comes before the file
  // is opened.
  EXPECT_EQ(call("transcribe_audio_file", {{"filePath", (home / "missing.wav").native()}}),
            "error: Whisper model not loaded");
}

TEST_F(TranscriptionCommandsTest, UploadsAreSavedUnderFreeNamesAndRecordingsRemoved) {
  ASSERT_NO_FATAL_FAILURE(load_fixture_model());
  // Taken names force the numbering: "talk.wav" and "talk-1.wav" exist, so the next upload becomes
  // "talk-2.wav". "notes" has no extension, so its number goes at the end.
  write_bytes(storage->audio_dir() / "talk.wav", "x");
  write_bytes(storage->audio_dir() / "talk-1.wav", "x");
  write_bytes(storage->audio_dir() / "notes", "x");

  testing_support::LogCapture log;
  auto reply = invoke("transcribe_audio_bytes", {{"fileName", "recording_1.wav"}, {"fileBytes", byte_array(tone_wav())}});
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->is_array() && reply->size() == 2 && (*reply)[0].is_string()) << reply->dump();
  // The reply still names the file, although it has been deleted by then.
  EXPECT_EQ((*reply)[1], "recording_1.wav");
  const std::string saved = common::debug_quote(storage->audio_dir() / "recording_1.wav");
  for (const std::string& line :
       {fmt::format("Received audio file: recording_1.wav ({} bytes)", tone_wav().size()),
        std::string("Is recording (will be deleted after transcription): true"), "Saved audio file to: " + saved,
        "Deleted recording file: " + saved})
    EXPECT_TRUE(log.contains(line)) << line;

  // The prefix test is case-sensitive; other names stay, under the next free name.
  const std::pair<const char*, const char*> kept[] = {
      {"Recording_1.wav", "Recording_1.wav"}, {"talk.wav", "talk-2.wav"}, {"notes", "notes-1"}};
  // "Recording_1.wav" keeps its name because nothing with that exact spelling exists; the others
  // move past the files created above.
  for (const auto& [wanted, saved_as] : kept) {
    auto answer = invoke("transcribe_audio_bytes", {{"fileName", wanted}, {"fileBytes", byte_array(tone_wav())}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)[1], saved_as);
    EXPECT_EQ(read_all(storage->audio_dir() / saved_as), tone_wav());
  }
  EXPECT_EQ(audio_files(),
            (std::vector<std::string>{"Recording_1.wav", "notes", "notes-1", "talk-1.wav", "talk-2.wav", "talk.wav"}));
}

TEST_F(TranscriptionCommandsTest, QuickUploadsLeaveNothingBehindUnlessTheyFail) {
  ASSERT_NO_FATAL_FAILURE(load_fixture_model());
  testing_support::LogCapture log;
  auto text = invoke("transcribe_audio_bytes_quick", {{"fileName", "clip.wav"}, {"fileBytes", byte_array(tone_wav())}});
  ASSERT_TRUE(text) << text.error();
  // The quick command answers with the bare text, not the pair of text and file name.
  EXPECT_TRUE(text->is_string());
  EXPECT_TRUE(audio_files().empty());
  const std::string saved = common::debug_quote(storage->audio_dir() / "clip.wav");
  EXPECT_TRUE(log.contains("Saved temporary audio file to: " + saved));
  EXPECT_TRUE(log.contains("Deleted temporary file: " + saved));

  // Empty uploads are saved first and fail only when the format is probed, so both files remain,
  // with zero bytes.
  EXPECT_EQ(upload("transcribe_audio_bytes_quick", "empty.wav", ""), "error: Failed to probe audio format");
  EXPECT_EQ(upload("transcribe_audio_bytes", "recording_2.wav", ""), "error: Failed to probe audio format");
  EXPECT_EQ(audio_files(), (std::vector<std::string>{"empty.wav", "recording_2.wav"}));
  EXPECT_EQ(fs::file_size(storage->audio_dir() / "empty.wav"), 0u);
}

TEST_F(TranscriptionCommandsTest, UploadNamesMustBePlainFileNames) {
  ASSERT_NO_FATAL_FAILURE(load_fixture_model());
  testing_support::LogCapture log;
  for (const char* name : {"../x.wav", "a/b.wav", ".", "..", "", "/tmp/abs.wav"}) {
    for (const char* command : {"transcribe_audio_bytes", "transcribe_audio_bytes_quick"}) {
      SCOPED_TRACE(std::string(command) + " " + name);
      EXPECT_EQ(upload(command, name), "error: Invalid file name: " + common::debug_quote(name));
    }
  }
  EXPECT_TRUE(audio_files().empty());
  // "../x.wav" joined to the audio directory would land here.
  EXPECT_FALSE(fs::exists(storage->audio_dir().parent_path() / "x.wav"));
  EXPECT_TRUE(log.lines().empty()) << "refused before anything is logged";

  // 256 does not fit in a byte, so the arguments are refused. rfind(prefix, 0) returns 0 only if
  // the text starts with the prefix; the detail after it is left unchecked.
  EXPECT_EQ(call("transcribe_audio_bytes", {{"fileName", "a.wav"}, {"fileBytes", {1, 256}}}).rfind(
                "error: invalid args `fileBytes` for command `transcribe_audio_bytes`: ", 0),
            0u);
}

TEST_F(TranscriptionCommandsTest, FilesAreTranscribedInPlace) {
  ASSERT_NO_FATAL_FAILURE(load_fixture_model());
  const fs::path elsewhere = home / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path m4a = elsewhere / "meeting.m4a";
  ASSERT_EQ(encode_with_ffmpeg(m4a, "mp4", "aac", 44100, 2, sine(440, 44100, 2, 0.5)), "");
  const std::string before = read_all(m4a);
  // The time would reveal a rewrite with identical bytes, which comparing the contents cannot.
  const auto modified = fs::last_write_time(m4a);

  testing_support::LogCapture log;
  auto reply = invoke("transcribe_audio_file", {{"filePath", m4a.native()}});
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->is_array() && reply->size() == 2 && (*reply)[0].is_string()) << reply->dump();
  EXPECT_EQ((*reply)[1], "meeting.m4a");
  EXPECT_EQ(read_all(m4a), before);
  EXPECT_EQ(fs::last_write_time(m4a), modified);
  EXPECT_TRUE(audio_files().empty());
  EXPECT_TRUE(log.contains("Transcribing audio file directly: " + common::debug_quote(m4a.native())));
  EXPECT_TRUE(log.contains("Starting transcription of: " + common::debug_quote(m4a.native())));

  // A last component that is not UTF-8 is answered as "audio.mp3".
  const fs::path odd = elsewhere / "\xff\xfe.m4a";
  // The bytes 0xff and 0xfe never occur in UTF-8. The copy holds the same audio, so only the
  // reported name differs.
  fs::copy_file(m4a, odd);
  auto odd_reply = invoke("transcribe_audio_file", {{"filePath", odd.native()}});
  ASSERT_TRUE(odd_reply) << odd_reply.error();
  EXPECT_EQ((*odd_reply)[1], "audio.mp3");

  // A directory gets the same answer as a missing file.
  EXPECT_EQ(call("transcribe_audio_file", {{"filePath", elsewhere.native()}}), "error: Failed to open audio file");
  EXPECT_EQ(call("transcribe_audio_file", {{"filePath", (elsewhere / "missing.wav").native()}}),
            "error: Failed to open audio file");
}

TEST_F(TranscriptionCommandsTest, SpeechClipTranscribesToText) {
  ASSERT_NO_FATAL_FAILURE(load_fixture_model());
  const fs::path clip = speech_clip();
  ASSERT_TRUE(fs::exists(clip)) << clip;
  testing_support::LogCapture log;
  auto reply = invoke("transcribe_audio_file", {{"filePath", clip.native()}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)[1], "jfk.wav");
  bool normalised = false, counted = false;
  for (const auto& line : log.lines()) {
    normalised |= line.text.starts_with("Normalizing audio: max amplitude = ");
    // The file command logs "Starting transcription of: " with a colon, which this prefix, with a
    // space in its place, does not match.
    counted |= line.text.starts_with("Starting transcription of ") && line.text.ends_with(" samples");
  }
  EXPECT_TRUE(normalised);
  EXPECT_FALSE(counted) << "the sample-count line belongs to sample transcription only";
}

TEST_F(TranscriptionCommandsTest, APoisonedEngineFailsEveryCommand) {
  try {
    // The guard is destroyed while the exception unwinds, before the handler runs, and that
    // poisons the lock.
    auto held = engine->lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = std::string("error: ") + common::kPoisonedLock;
  EXPECT_EQ(call("is_whisper_loaded"), poisoned);
  // The path does not exist, but the poisoned lock is reported first.
  EXPECT_EQ(call("load_whisper_model", {{"modelPath", "/nowhere"}}), poisoned);
  EXPECT_EQ(upload("transcribe_audio_bytes", "a.wav"), poisoned);
  EXPECT_EQ(call("transcribe_audio_file", {{"filePath", "/nowhere"}}), poisoned);
}

}  // namespace
