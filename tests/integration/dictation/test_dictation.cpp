// The recording commands end to end on the in-memory host: scripted microphone, real speech
// engine on a small random-weight model, settings on a temporary database, clipboard and
// paste keys recorded.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "ai/llama.hpp"
#include "audio/processor.hpp"
#include "host/fake/fake_app.hpp"
#include "host/fake/fake_audio.hpp"
#include "host/desktop_routes.hpp"
#include "host/fake/fake_platform.hpp"
#include "hotkey/signals.hpp"
#include "fake_llama_server.hpp"
#include "system/last_dictation.hpp"
#include "hotkey_recording/commands.hpp"
#include "hotkey_recording/state.hpp"
#include "hotkey_recording/stop.hpp"
#include "common/log.hpp"
#include "overlay/overlay.hpp"
#include "settings/app_settings.hpp"
#include "tests/support/hostile_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ipc::Json;

namespace {

fs::path fixture_model() { return fs::path(SCRIVLET_FIXTURES_DIR) / "whisper/models/micro-f16.bin"; }

std::vector<float> tone(size_t frames, uint16_t channels, float amplitude) {
  std::vector<float> out(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (uint16_t c = 0; c < channels; ++c) out[i * channels + c] = amplitude * std::sin(0.05f * static_cast<float>(i));
  return out;
}

class DictationTest : public ::testing::Test {
 protected:
  DictationTest()
      : home(fs::temp_directory_path() / ("dictation-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::create_directories(home / "config/scrivlet/models");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    app = std::make_unique<host::fake::FakeApp>();
    auto& services = app->services();
    services.manage<host::AudioInput>(mic);
    services.manage<host::PanelHost>(panels);
    services.manage<host::Clipboard>(clipboard);
    services.manage<host::Paster>(paster);
    services.manage<host::Notifier>(notifier);
    services.manage(last_dictation);
    EXPECT_TRUE(overlay::init_recording_overlay(*app));
    services.manage(std::make_shared<hotkey_recording::SharedHotkeyState>(hotkey_recording::HotkeyState::create()));
    services.manage(std::make_shared<common::Guarded<audio::AudioProcessor>>());
    auto settings = settings::AppSettings::create(home / "scrivlet.db");
    EXPECT_TRUE(settings) << settings.error();
    services.manage(std::make_shared<common::Guarded<settings::AppSettings>>(std::move(*settings)));
    // Nothing listens there: the language model is never ready.
    services.manage(std::make_shared<common::Guarded<ai::LlamaProcessor>>(ai::LlamaProcessor::create("http://127.0.0.1:9")));
    hotkey_recording::register_hotkey_recording_commands(table);
  }
  ~DictationTest() override {
    runtime.wait_idle();
    if (auto s = app->services().get<hotkey_recording::SharedHotkeyState>()->lock()) **(*s)->is_recording->lock() = false;
    std::this_thread::sleep_for(30ms);
    app.reset();
    fs::remove_all(home);
  }

  std::future<ipc::Reply> dispatch(const std::string& name) {
    auto answer = std::make_shared<std::promise<ipc::Reply>>();
    auto future = answer->get_future();
    ipc::dispatch_or_reject(table, {name, Json::object(), false, "main", [answer](ipc::Reply r) { answer->set_value(r); }},
                            *app);
    return future;
  }
  ipc::Reply invoke(const std::string& name) { return dispatch(name).get(); }

  // The panel's states as the page received them, in order ("failed: <text>" for a failure).
  std::vector<std::string> panel_states() {
    app->drain_main();
    std::vector<std::string> states;
    for (const auto& event : app->events()) {
      if (event.name != overlay::kPanelStateEvent) continue;
      std::string state = event.payload.at("state");
      if (event.payload.contains("message")) state += ": " + event.payload.at("message").get<std::string>();
      states.push_back(state);
    }
    return states;
  }

  // A missing fixture throws, which ends the test as a failure naming the file.
  void install_model(const std::string& name) {
    fs::copy_file(fixture_model(), home / "config/scrivlet/models" / name);
  }

  // Records `buffers` and lets them arrive before the stop.
  ipc::Reply dictate(host::fake::FakeMicrophone mic_script) {
    mic->set_microphone(std::move(mic_script));
    EXPECT_TRUE(invoke("start_hotkey_recording"));
    std::this_thread::sleep_for(150ms);
    return invoke("stop_hotkey_recording");
  }

  fs::path home;
  std::unique_ptr<host::fake::FakeApp> app;
  std::shared_ptr<host::fake::FakeAudioInput> mic = std::make_shared<host::fake::FakeAudioInput>();
  std::shared_ptr<host::fake::FakePanelHost> panels = std::make_shared<host::fake::FakePanelHost>();
  std::shared_ptr<host::fake::FakeClipboard> clipboard = std::make_shared<host::fake::FakeClipboard>();
  std::shared_ptr<host::fake::FakePaster> paster = std::make_shared<host::fake::FakePaster>();
  std::shared_ptr<host::fake::FakeNotifier> notifier = std::make_shared<host::fake::FakeNotifier>();
  std::shared_ptr<sys::LastDictation> last_dictation = std::make_shared<sys::LastDictation>();
  ipc::TaskRuntime runtime;
  ipc::CommandTable table{runtime};
  testing_support::LogCapture logs;
};

TEST_F(DictationTest, SpeechIsTranscribedWrittenVerifiedAndPasted) {
  install_model("ggml-base.bin");
  auto reply = dictate({.config = {16000, 1}, .buffers = {tone(16000, 1, 0.5f)}});
  ASSERT_TRUE(reply) << reply.error();
  std::string text = reply->get<std::string>();
  EXPECT_EQ(clipboard->read_text().value(), text);
  EXPECT_EQ(paster->presses.load(), 1);
  EXPECT_TRUE(logs.contains("⚡ Audio already at 16kHz"));
  EXPECT_TRUE(logs.contains("🟠 Loading active Whisper model (first use)..."));
  EXPECT_TRUE(logs.contains("LLM disabled, skipping disfluency removal"));
  // The panel said what was going on, then went before the paste; nothing went wrong to tell.
  EXPECT_EQ(panel_states(), (std::vector<std::string>{"recording", "transcribing"}));
  EXPECT_FALSE(panels->last->is_visible());
  EXPECT_TRUE(notifier->notices().empty());
  for (const auto& line : logs.lines()) {  // the dictated words never reach the log
    if (!text.empty()) {
      EXPECT_EQ(line.text.find(text), std::string::npos) << line.text;
    }
  }

  // The model stays loaded for the next dictation.
  ASSERT_TRUE(dictate({.config = {16000, 1}, .buffers = {tone(8000, 1, 0.5f)}}));
  EXPECT_TRUE(logs.contains("⚡ Reusing already-loaded Whisper model (instant transcription)"));
}

// Dictation uses the model the settings page shows: the chosen one when its file is there, else
// Base. A loaded model that is no longer that one is replaced before transcribing.
TEST_F(DictationTest, TheLoadedModelFollowsTheModelThePageShows) {
  {
    auto settings = app->services().get<common::Guarded<settings::AppSettings>>()->lock();
    ASSERT_TRUE(settings);
    ASSERT_TRUE((*settings)->set_active_whisper_model("ggml-small.bin"));
  }
  auto loaded = [&] { return (*app->services().get<common::Guarded<audio::AudioProcessor>>()->lock())->model_name(); };
  auto speech = [] { return host::fake::FakeMicrophone{.config = {16000, 1}, .buffers = {tone(16000, 1, 0.5f)}}; };
  install_model("ggml-base.bin");
  ASSERT_TRUE(dictate(speech()));
  EXPECT_EQ(loaded(), "ggml-base.bin");  // Small's file is not there: Base stands in
  install_model("ggml-small.bin");
  ASSERT_TRUE(dictate(speech()));
  EXPECT_EQ(loaded(), "ggml-small.bin");
  EXPECT_TRUE(logs.contains("🔄 The active Whisper model is now ggml-small.bin: replacing the loaded one"));
  fs::remove(home / "config/scrivlet/models/ggml-small.bin");
  ASSERT_TRUE(dictate(speech()));
  EXPECT_EQ(loaded(), "ggml-base.bin");
}

// A language-model server that passes its health check, then takes the clean-up and never
// answers: the raw transcript is pasted once the dictation's clean-up time is up, not minutes on.
TEST_F(DictationTest, ASilentLanguageModelServerDelaysThePasteOnlyBriefly) {
  install_model("ggml-base.bin");
  testing_support::HostileHttpServer server([&server](int fd, const std::string& path) {
    if (path == "/health") {
      testing_support::HostileHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
      return;
    }
    while (!server.stopping()) std::this_thread::sleep_for(10ms);
  });
  {
    auto llama = app->services().get<common::Guarded<ai::LlamaProcessor>>()->lock();
    (*llama)->base_url = server.base_url();
  }
  {
    auto settings = app->services().get<common::Guarded<settings::AppSettings>>()->lock();
    ASSERT_TRUE((*settings)->set_active_llm_model("Qwen2.5-0.5B-Instruct-Q4_K_M.gguf"));
  }
  const auto started = std::chrono::steady_clock::now();
  auto reply = dictate({.config = {16000, 1}, .buffers = {tone(16000, 1, 0.5f)}});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(logs.contains("✓ LLM server ready, applying disfluency removal"));
  EXPECT_EQ(clipboard->read_text().value(), reply->get<std::string>());
  EXPECT_EQ(paster->presses.load(), 1);
  EXPECT_LT(took, 60s) << "the clean-up waited for the server's own time";
  bool gave_up = false;
  for (const auto& line : logs.lines()) gave_up |= line.text.starts_with("Disfluency removal failed: ");
  EXPECT_TRUE(gave_up);
}

TEST_F(DictationTest, StereoAtDeviceRateIsReducedToOneChannelAndResampled) {
  install_model("ggml-base.bin");
  auto reply = dictate({.config = {48000, 2}, .buffers = {tone(48000, 2, 0.5f)}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(logs.contains("🟠 Captured 48000 samples (1.00s at 48000Hz, 1 channels)"));  // channel 0 alone
  EXPECT_TRUE(logs.contains("🔄 Resampling 48000Hz → 16kHz"));
}

TEST_F(DictationTest, SilenceAndStrayStopsPasteNothing) {
  EXPECT_EQ(invoke("stop_hotkey_recording").value(), "");  // nothing was recording
  EXPECT_EQ(dictate({.config = {16000, 1}, .buffers = {std::vector<float>(1600, 0.0f)}}).value(), "");
  EXPECT_TRUE(logs.contains("🔇 No speech detected, skipping transcription"));
  EXPECT_EQ(invoke("stop_hotkey_recording").value(), "");  // a second stop must not paste again
  EXPECT_EQ(paster->presses.load(), 0);
  EXPECT_EQ(clipboard->read_text().value(), "");
  EXPECT_EQ(invoke("is_hotkey_recording").value(), false);
}

TEST_F(DictationTest, MissingModelsAreReported) {
  auto reply = dictate({.config = {16000, 1}, .buffers = {tone(16000, 1, 0.5f)}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "No Whisper model available. Please download a model from Settings.");
  EXPECT_TRUE(logs.contains("🔴 Active Whisper model not found, falling back to base"));
  EXPECT_TRUE(logs.contains("🔴 ggml-base.bin is not downloaded either: no Whisper model is available"));
  // Told on the panel, which stays up with it, and in a notification with the whole message.
  EXPECT_EQ(panel_states(), (std::vector<std::string>{"recording", "transcribing", "failed: No speech model"}));
  EXPECT_TRUE(panels->last->is_visible());
  auto notices = notifier->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].summary, "Dictation failed");
  EXPECT_EQ(notices[0].body, reply.error());
}

// Without a working microphone the start fails and says why: nothing shows "recording", the
// flag is clear, and the stop that follows leaves the message on the panel.
TEST_F(DictationTest, AMicrophoneThatCannotRecordIsToldAtTheStart) {
  struct Case {
    host::fake::FakeMicrophone mic;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.present = false}, "No microphone was found: nothing can be recorded."},
      {{.start_error = "Connection refused"}, "The microphone could not be opened: Connection refused"},
      {{.build_error = "Bad state"}, "The microphone could not be opened: Bad state"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    mic->set_microphone(cases[i].mic);
    auto start = invoke("start_hotkey_recording");
    ASSERT_FALSE(start) << i;
    EXPECT_EQ(start.error(), cases[i].error);
    EXPECT_EQ(invoke("is_hotkey_recording").value(), false);
    EXPECT_EQ(invoke("stop_hotkey_recording").value(), "");
    EXPECT_EQ(panel_states().back(), "failed: No microphone");
    EXPECT_TRUE(panels->last->is_visible()) << "the stop hid the message";
    auto notices = notifier->notices();
    ASSERT_EQ(notices.size(), i + 1);
    EXPECT_EQ(notices.back().body, cases[i].error);
  }
  EXPECT_FALSE(logs.contains("🔵 update_tray_icon called: recording=true"));
  EXPECT_EQ(paster->presses.load(), 0);
}

// A microphone that opens but sends nothing (a suspended source) for a whole recording is told;
// a quick tap that caught no sample is not.
TEST_F(DictationTest, AMicrophoneThatSendsNothingIsToldUnlessTheTapWasQuick) {
  mic->set_microphone({.config = {16000, 1}, .buffers = {}});
  ASSERT_TRUE(invoke("start_hotkey_recording"));
  EXPECT_EQ(invoke("stop_hotkey_recording").value(), "");
  EXPECT_TRUE(notifier->notices().empty());

  ASSERT_TRUE(invoke("start_hotkey_recording"));
  std::this_thread::sleep_for(hotkey_recording::kSilentMicrophoneAfter + 100ms);
  auto reply = invoke("stop_hotkey_recording");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), hotkey_recording::kNoSoundFromMicrophone);
  EXPECT_EQ(panel_states().back(), "failed: Microphone silent");
  ASSERT_EQ(notifier->notices().size(), 1u);
}

// The microphone stops during the recording (a headset unplugged, the sound server gone): the
// capture ends without waiting for the release, what came before is pasted, and the user learns
// that the rest is missing.
TEST_F(DictationTest, AMicrophoneThatStopsMidRecordingPastesWhatCameBeforeAndSaysSo) {
  install_model("ggml-base.bin");
  // What the stream would still have held is gone with it.
  mic->set_microphone({.config = {16000, 1}, .buffers = {tone(16000, 1, 0.5f)}, .held_back = {tone(1600, 1, 0.5f)},
                       .stream_errors = {"Connection terminated", "Bad state"}});
  ASSERT_TRUE(invoke("start_hotkey_recording"));
  auto capture = (*app->services().get<hotkey_recording::SharedHotkeyState>()->lock())->capture;
  EXPECT_TRUE(capture->wait_ended(5s)) << "the capture waited for the release";
  EXPECT_TRUE(logs.contains("🔴 Audio stream error: Connection terminated"));
  EXPECT_TRUE(logs.contains(
      "🔴 Microphone stopped during the recording: Connection terminated (keeping the 1.00s recorded before)"));
  EXPECT_EQ(invoke("is_hotkey_recording").value(), true);  // until the key is released

  auto reply = invoke("stop_hotkey_recording");
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_FALSE(reply->get<std::string>().empty());
  EXPECT_EQ(clipboard->read_text().value(), reply->get<std::string>());
  EXPECT_EQ(paster->presses.load(), 1);
  EXPECT_TRUE(logs.contains("🟠 Captured 16000 samples (1.00s at 16000Hz, 1 channels)"));
  EXPECT_EQ(panel_states(), (std::vector<std::string>{"recording", "transcribing", "failed: Microphone stopped"}));
  EXPECT_TRUE(panels->last->is_visible());
  auto notices = notifier->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].summary, "Dictation cut short");
  EXPECT_EQ(notices[0].body,
            "The microphone stopped during the recording (Connection terminated). What was recorded before it stopped "
            "was pasted.");

  // Where no keys can be pressed the text waits on the clipboard: the panel keeps its hint.
  app->services().replace<host::Paster>(std::make_shared<host::ManualPaster>());
  mic->set_microphone({.config = {16000, 1}, .buffers = {tone(16000, 1, 0.5f)}, .stream_errors = {"Entity killed"}});
  ASSERT_TRUE(invoke("start_hotkey_recording"));
  ASSERT_TRUE(invoke("stop_hotkey_recording"));
  EXPECT_EQ(panel_states().back(), "transcribing");  // no failure over the hint (its own event)
  ASSERT_EQ(notifier->notices().size(), 2u);
  EXPECT_EQ(notifier->notices()[1].body,
            "The microphone stopped during the recording (Entity killed). What was recorded before it stopped is on "
            "the clipboard.");
}

// With no speech before the break the dictation fails with that reason, whatever the length.
TEST_F(DictationTest, AMicrophoneThatStopsBeforeAnySpeechFailsTheDictation) {
  install_model("ggml-base.bin");
  const std::vector<std::vector<std::vector<float>>> before = {{}, {std::vector<float>(1600, 0.0f)}};
  for (size_t i = 0; i < before.size(); ++i) {
    auto reply = dictate({.config = {16000, 1}, .buffers = before[i], .stream_errors = {"Entity killed"}});
    ASSERT_FALSE(reply) << i;
    EXPECT_EQ(reply.error(),
              "The microphone stopped during the recording (Entity killed). No speech was recorded before it stopped.");
    EXPECT_EQ(panel_states().back(), "failed: Microphone stopped");
    ASSERT_EQ(notifier->notices().size(), i + 1);
    EXPECT_EQ(notifier->notices()[i].summary, "Dictation failed");
    EXPECT_EQ(notifier->notices()[i].body, reply.error());
  }
  EXPECT_EQ(paster->presses.load(), 0);
  EXPECT_EQ(clipboard->read_text().value(), "");
}

// Another copy during the transcription: nothing is pasted, but the dictation is kept and the
// user told where to get it.
TEST_F(DictationTest, ClipboardThatNeverMatchesFailsWithoutPastingAndKeepsTheDictation) {
  install_model("ggml-base.bin");
  clipboard->read_override = "something the user copied earlier";
  auto reply = dictate({.config = {16000, 1}, .buffers = {tone(16000, 1, 0.5f)}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Clipboard write verification failed");
  EXPECT_EQ(paster->presses.load(), 0);
  EXPECT_EQ(panel_states().back(), "failed: Not pasted: kept");
  ASSERT_EQ(notifier->notices().size(), 1u);
  EXPECT_NE(notifier->notices()[0].body.find("\"Copy Last Dictation\" in Scrivlet's tray menu"), std::string::npos)
      << notifier->notices()[0].body;
  ASSERT_TRUE(last_dictation->text());
  EXPECT_FALSE(last_dictation->text()->empty());

  // The user's copy is done; the tray item puts the dictation back.
  clipboard->read_override.reset();
  ASSERT_TRUE(clipboard->write_text("the user's copy"));
  ASSERT_TRUE(sys::copy_last_dictation(*app));
  EXPECT_EQ(clipboard->read_text().value(), *last_dictation->text());
}

// Keys sent into a window the program cannot see (Ctrl+V where PRIMARY could not be set): the
// panel says what a terminal user does instead of a plain success.
TEST_F(DictationTest, KeysThatMayNotPasteEverywhereAreToldOnThePanel) {
  install_model("ggml-base.bin");
  paster->answer = {.keys = "Ctrl+V", .hint = host::kTerminalPasteHint};
  auto reply = dictate({.config = {16000, 1}, .buffers = {tone(16000, 1, 0.5f)}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(paster->presses.load(), 1);
  EXPECT_FALSE(logs.contains("✓ Paste completed"));
  app->drain_main();
  bool hinted = false;
  for (const auto& event : app->events())
    hinted |= event.name == "paste-hint" && event.payload == host::kTerminalPasteHint;
  EXPECT_TRUE(hinted);
}

// The user refused the desktop's permission in the dialog the paste waited for: the text stays on
// the clipboard and the panel says to paste it, as where no route exists.
TEST_F(DictationTest, APermissionRefusedDuringThePasteLeavesTheTextForCtrlV) {
  install_model("ggml-base.bin");
  struct RefusingPaster : host::Paster {
    std::atomic<bool> asked{false};
    std::expected<host::PasteSent, std::string> press_paste() override {
      asked = true;
      return std::unexpected(std::string("remote interaction was refused on the desktop (Start)"));
    }
    bool refused() const override { return asked; }
    bool presses_keys() const override { return !asked; }
  };
  app->services().replace<host::Paster>(std::make_shared<RefusingPaster>());
  for (int i = 0; i < 2; ++i) {  // the second one never asks
    auto reply = dictate({.config = {16000, 1}, .buffers = {tone(16000, 1, 0.5f)}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(clipboard->read_text().value(), reply->get<std::string>());
  }
  app->drain_main();
  int hints = 0;
  for (const auto& event : app->events()) hints += event.name == "paste-hint" && event.payload == "Press Ctrl+V to paste";
  EXPECT_EQ(hints, 2);
  EXPECT_TRUE(notifier->notices().empty());
}

// Where no route can press keys (a Wayland desktop without one), the text waits on the clipboard
// and the panel tells the user to paste it.
TEST_F(DictationTest, WithoutPasteKeysTheTextStaysOnTheClipboardAndThePanelSaysSo) {
  install_model("ggml-base.bin");
  app->services().replace<host::Paster>(std::make_shared<host::ManualPaster>());
  auto reply = dictate({.config = {16000, 1}, .buffers = {tone(16000, 1, 0.5f)}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(clipboard->read_text().value(), reply->get<std::string>());
  EXPECT_FALSE(logs.contains("📋 Simulating paste"));
  app->drain_main();
  bool hinted = false;
  for (const auto& event : app->events())
    hinted |= event.name == "paste-hint" && event.payload == "Press Ctrl+V to paste";
  EXPECT_TRUE(hinted);
  EXPECT_TRUE(panels->last->is_visible());
}

// A dictation that comes out empty (a tap with a sound, a clean-up that left nothing) must not
// wipe the user's clipboard or send paste keys.
TEST_F(DictationTest, AnEmptyTextKeepsTheUsersClipboardAndPressesNothing) {
  ASSERT_TRUE(clipboard->write_text("the user's own"));
  auto log = common::logger("app_lib::hotkey_recording");
  for (std::string empty : {"", "  \n\t "}) {
    auto delivered = hotkey_recording::deliver_text(*app, nullptr, empty, *log);
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(*delivered, "");
  }
  EXPECT_EQ(clipboard->read_text().value(), "the user's own");
  EXPECT_EQ(paster->presses.load(), 0);

  auto delivered = hotkey_recording::deliver_text(*app, nullptr, " words \n", *log);
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, "words");
  EXPECT_EQ(clipboard->read_text().value(), "words");
  EXPECT_EQ(paster->presses.load(), 1);
}

TEST_F(DictationTest, PasteFailureIsWrapped) {
  install_model("ggml-base.bin");
  paster->fail_with = "cannot open display";
  auto reply = dictate({.config = {16000, 1}, .buffers = {tone(16000, 1, 0.5f)}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Failed to paste: Failed to send paste keystroke: cannot open display");
  ASSERT_EQ(notifier->notices().size(), 1u);
  EXPECT_EQ(notifier->notices()[0].body, reply.error() + ". The text is on the clipboard.");
  EXPECT_EQ(panel_states().back(), "failed: Paste failed");
}

TEST_F(DictationTest, QuickTapStopNeverOvertakesItsStart) {
  mic->set_microphone({.config = {16000, 1}, .buffers = {}});
  for (int i = 0; i < 20; ++i) {
    auto start = dispatch("start_hotkey_recording");
    auto stop = dispatch("stop_hotkey_recording");
    ASSERT_TRUE(start.get());
    ASSERT_TRUE(stop.get());
    ASSERT_EQ(invoke("is_hotkey_recording").value(), false) << "microphone left recording after tap " << i;
  }
}

// What the clipboard held at each press of the paste keys.
class RecordingPaster : public host::Paster {
 public:
  explicit RecordingPaster(std::shared_ptr<host::Clipboard> clipboard) : clipboard_(std::move(clipboard)) {}
  std::expected<host::PasteSent, std::string> press_paste() override {
    std::lock_guard lock(mutex_);
    pasted_.push_back(clipboard_->read_text().value_or("?"));
    return {};
  }
  std::vector<std::string> pasted() {
    std::lock_guard lock(mutex_);
    return pasted_;
  }

 private:
  std::shared_ptr<host::Clipboard> clipboard_;
  std::mutex mutex_;
  std::vector<std::string> pasted_;
};

// A dictation started while the previous one is still on its way: the previous paste never goes
// out while the hotkey is held for the new recording, and the two pastes keep the order in which
// their recordings ended, even when the first one's clean-up takes longer.
TEST_F(DictationTest, ChainedDictationsPasteInOrderAndNeverDuringAHold) {
  install_model("ggml-base.bin");
  auto recorder = std::make_shared<RecordingPaster>(clipboard);
  app->services().replace<host::Paster>(recorder);
  auto hotkey = std::make_shared<hotkey::DictationHotkey>(*app);
  app->services().manage(hotkey);
  scrivlet_test::FakeLlamaServer server;
  std::atomic<int> requests{0};
  std::atomic<bool> first_waits_for_second{false};
  server.on_completion([&](const auto&) {
    if (requests++ % 2 == 1) return scrivlet_test::FakeLlamaServer::content("second dictation");
    // The first clean-up of a pair may be made to answer only after the second one has.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (first_waits_for_second && requests % 2 == 1 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(5ms);
    if (first_waits_for_second) std::this_thread::sleep_for(300ms);  // time for the second to paste
    return scrivlet_test::FakeLlamaServer::content("first dictation");
  });
  (*app->services().get<common::Guarded<ai::LlamaProcessor>>()->lock())->base_url = server.base_url();
  ASSERT_TRUE((*app->services().get<common::Guarded<settings::AppSettings>>()->lock())
                  ->set_active_llm_model("Qwen2.5-0.5B-Instruct-Q4_K_M.gguf"));
  const std::string waits = "⏳ The hotkey is held for a new recording: the paste waits for its release";

  struct Case {
    const char* what;
    bool first_cleanup_outlasts_second;
  } cases[] = {
      {"the first clean-up outlasts the second dictation", true},
      {"the first paste comes while the second recording is held", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    first_waits_for_second = c.first_cleanup_outlasts_second;
    const size_t before = recorder->pasted().size();
    size_t pasted_before_release = 0;
    auto hold = [&](const std::function<void()>& while_held) {
      hotkey->signal(host::HotkeySignal::press, hotkey::SignalSource::keyboard);
      mic->set_microphone({.config = {16000, 1}, .buffers = {tone(16000, 1, 0.5f)}});
      EXPECT_TRUE(invoke("start_hotkey_recording"));
      while_held();
      pasted_before_release = recorder->pasted().size();
      hotkey->signal(host::HotkeySignal::release, hotkey::SignalSource::keyboard);
      return dispatch("stop_hotkey_recording");
    };
    auto briefly = [] { std::this_thread::sleep_for(300ms); };
    auto first = hold(briefly);
    auto second = hold(c.first_cleanup_outlasts_second ? std::function<void()>(briefly) : [&] {
      // Held until the first paste is ready and waiting, however long a busy machine takes.
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (logs.count(waits) == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(300ms);
    });
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    auto pasted = recorder->pasted();
    pasted.erase(pasted.begin(), pasted.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(pasted, (std::vector<std::string>{"first dictation", "second dictation"}));
    if (!c.first_cleanup_outlasts_second) {
      EXPECT_EQ(logs.count(waits), 1u);
      EXPECT_EQ(pasted_before_release, before) << "a paste went out while the hotkey was held";
    }
  }
  hotkey->drain();
}

// A clipboard that lets the test act the moment a text is written to it.
class ClipboardWithHook : public host::Clipboard {
 public:
  ClipboardWithHook(std::shared_ptr<host::Clipboard> inner, std::function<void()> on_write)
      : inner_(std::move(inner)), on_write_(std::move(on_write)) {}
  std::expected<void, std::string> write_text(const std::string& text) override {
    auto written = inner_->write_text(text);
    on_write_();
    return written;
  }
  std::expected<std::string, std::string> read_text() override { return inner_->read_text(); }

 private:
  std::shared_ptr<host::Clipboard> inner_;
  std::function<void()> on_write_;
};

// The hotkey pressed for a new recording after the clipboard was written but before the paste
// keys went out: the keys wait for the release.
TEST_F(DictationTest, APressJustBeforeThePasteKeysHoldsThem) {
  auto hotkey = std::make_shared<hotkey::DictationHotkey>(*app);
  app->services().manage(hotkey);
  std::atomic<bool> released{false};
  std::thread releaser;
  app->services().replace<host::Clipboard>(std::make_shared<ClipboardWithHook>(clipboard, [&] {
    if (releaser.joinable()) return;  // the verification's own writes
    hotkey->signal(host::HotkeySignal::press, hotkey::SignalSource::keyboard);
    releaser = std::thread([&] {
      std::this_thread::sleep_for(400ms);
      released = true;
      hotkey->signal(host::HotkeySignal::release, hotkey::SignalSource::keyboard);
    });
  }));
  struct PasteAfterRelease : host::Paster {
    std::atomic<bool>& released;
    std::atomic<int> before_release{0}, after_release{0};
    explicit PasteAfterRelease(std::atomic<bool>& r) : released(r) {}
    std::expected<host::PasteSent, std::string> press_paste() override {
      ++(released ? after_release : before_release);
      return {};
    }
  };
  auto keys = std::make_shared<PasteAfterRelease>(released);
  app->services().replace<host::Paster>(keys);

  auto delivered = hotkey_recording::deliver_text(*app, nullptr, "words", *common::logger("app_lib::hotkey_recording"));
  releaser.join();
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(keys->before_release.load(), 0) << "paste keys went out while the hotkey was held";
  EXPECT_EQ(keys->after_release.load(), 1);
  EXPECT_TRUE(logs.contains("⏳ The hotkey is held for a new recording: the paste waits for its release"));
  hotkey->drain();
}

}  // namespace
