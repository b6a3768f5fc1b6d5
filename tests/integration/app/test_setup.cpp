// The real setup step on the in-memory host under a temporary HOME: every service registered
// in order, the tray built, close-to-hide attached, and the command table answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <sqlite3.h>
#include <sys/stat.h>

#include "ai/llama.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "audio/processor.hpp"
#include "common/debug_quote.hpp"
#include "db/db.hpp"
#include "host/fake/fake_app.hpp"
#include "host/fake/fake_audio.hpp"
#include "host/fake/fake_platform.hpp"
#include "host/key_listener.hpp"
#include "hotkey/config.hpp"
#include "hotkey_recording/state.hpp"
#include "models/downloader.hpp"
#include "overlay/overlay.hpp"
#include "settings/app_settings.hpp"
#include "storage/storage.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using ipc::Json;

namespace {

// A keyboard that never types: listen() blocks until stop().
class IdleKeyListener : public host::KeyListener {
 public:
  // The predicate is tested before the first wait, so a stop() that came earlier lets this return
  // at once instead of blocking. The wait gives up the mutex while it sleeps, which is what lets
  // stop() take it.
  std::expected<void, std::string> listen(std::function<void(const host::KeyEvent&)>) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopped_; });
    return {};
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Never set back to false, so a stopped listener stays stopped and cannot serve a second
  // start-up. ModelStateTest::start() makes a new listener each time for that reason.
  bool stopped_ = false;
};

// Each test gets its own home folder, fake app and command table, with the host services already
// registered, so a test body only has to prepare files and call app::setup(). The services a test
// looks at or steers later (trays, notifier, keys) are held by the fixture as well; the others are
// made in place.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest()
      : home(fs::temp_directory_path() / ("setup-" + std::to_string(::getpid()) + "-" + test_name())) {
    fs::create_directories(home);
    // A copy, because tests change it: MissingTrayIconEndsStartUp deletes an icon from this
    // folder.
    fs::copy(fs::path(SCRIVLET_SOURCE_DIR) / "resources", home / "resources", fs::copy_options::recursive);
    // Done before the app is built and before setup, so that per-user folders resolve below the
    // temporary home. An XDG variable inherited from the developer's session would take precedence
    // over HOME and lead elsewhere, hence the three unsetenv calls.
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_DOCUMENTS_DIR");
    app = std::make_unique<host::fake::FakeApp>(host::PathsConfig{.resource_dir_override = home / "resources"});
    main_window = &app->add_window("main");
    // The host side has to be in place before app::setup() runs, since setup builds the tray and
    // starts the hotkey listener on top of it.
    auto& s = app->services();
    s.manage<host::PanelHost>(std::make_shared<host::fake::FakePanelHost>());
    s.manage<host::TrayHost>(trays);
    s.manage<host::KeyListener>(keys);
    s.manage<host::AudioInput>(std::make_shared<host::fake::FakeAudioInput>());
    s.manage<host::Clipboard>(std::make_shared<host::fake::FakeClipboard>());
    s.manage<host::Paster>(std::make_shared<host::fake::FakePaster>());
    s.manage<host::Notifier>(notifier);
    app::register_commands(table);
  }
  // The test's name, of parameterised ones too, as one path element.
  static std::string test_name() {
    // The name of a parameterised test holds a slash, as in "IsKeptAsideAndAFreshOneStarts/Fifo".
    // Left alone it would make a nested folder, and remove_all(home) would leave the outer one
    // behind. The function is static because it runs while home is still being initialised.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::replace(name, '/', '-');
    return name;
  }
  ~SetupTest() override {
    // The order matters: the listener is released from its wait first, then running commands
    // finish while the app they refer to still exists, then the app goes, and its folder last.
    // Without a started listener, stop() only sets the flag.
    keys->stop();
    runtime.wait_idle();
    app.reset();
    fs::remove_all(home);
  }

  // Turns the callback reply into a blocking call. The callback holds a reference to the local
  // promise, which is sound because get() does not return before the reply has been set. A command
  // that never replied would block the test here.
  ipc::Reply invoke(const std::string& name, Json args = Json::object()) {
    std::promise<ipc::Reply> answer;
    ipc::dispatch_or_reject(table, {name, std::move(args), false, "main", [&](ipc::Reply r) { answer.set_value(r); }},
                            *app);
    return answer.get_future().get();
  }

  fs::path home;
  // Empty until the constructor body has set HOME, so it is not built by a member initialiser like
  // the fakes below.
  std::unique_ptr<host::fake::FakeApp> app;
  host::fake::FakeWindow* main_window = nullptr;
  std::shared_ptr<host::fake::FakeTrayHost> trays = std::make_shared<host::fake::FakeTrayHost>();
  std::shared_ptr<host::fake::FakeNotifier> notifier = std::make_shared<host::fake::FakeNotifier>();
  std::shared_ptr<IdleKeyListener> keys = std::make_shared<IdleKeyListener>();
  ipc::TaskRuntime runtime;
  // Takes the runtime by reference at construction, so it must stay declared after it; members are
  // also destroyed in reverse order, the table before the runtime.
  ipc::CommandTable table{runtime};
  // As a member it exists before the constructor body runs, so it captures from before the app is
  // created through the whole of setup.
  testing_support::LogCapture logs;
};

TEST_F(SetupTest, RegistersEveryServiceInOrderAndAnswersCommands) {
  auto result = app::setup(*app);
  ASSERT_TRUE(result) << result.error();
  auto& s = app->services();
  EXPECT_TRUE(s.get<overlay::PanelState>());
  EXPECT_TRUE(s.get<hotkey_recording::SharedHotkeyState>());
  EXPECT_TRUE(s.get<hotkey::GlobalHotkeyConfig>());
  EXPECT_TRUE(s.get<models::ModelDownloader>());
  EXPECT_TRUE(s.get<storage::StorageManager>());
  EXPECT_TRUE(s.get<common::Guarded<audio::AudioProcessor>>());
  EXPECT_TRUE(s.get<db::Db>());
  EXPECT_TRUE(s.get<common::Guarded<settings::AppSettings>>());
  EXPECT_TRUE(s.get<common::Guarded<ai::LlamaProcessor>>());
  EXPECT_TRUE(trays->tray("main"));

  // The documented order of the start-up lines.
  std::vector<std::string> expected = {
      "🔵 Initializing managed state...",  "🔵 Initializing recording overlay panel...",
      "🔵 Initializing ModelDownloader...", "🔵 Initializing StorageManager...",
      "🔵 Initializing AudioProcessor...",  "🔵 Initializing Database...",
      "🔵 Initializing AppSettings...",     "🔵 Eager loading Whisper model...",
      "ℹ️ No Whisper model found for eager loading (will load on first use)",
      "🔵 Initializing LlamaProcessor...",  "✓ All managed state initialized",
      "🎹 Starting global hotkey listener..."};
  std::vector<std::string> seen;
  // Only lines that appear in the expected list are collected, in the order they were logged.
  // Other log lines may come and go freely, but a missing, repeated or misplaced start-up line
  // makes the two lists differ.
  for (const auto& line : logs.lines())
    if (line.target == "app_lib" && std::find(expected.begin(), expected.end(), line.text) != expected.end())
      seen.push_back(line.text);
  EXPECT_EQ(seen, expected);
  // The doubled name is intended: the first "resources" is the override folder given to the app,
  // the second belongs to the path looked up inside it.
  fs::path vad = home / "resources" / "resources" / "ggml-silero-v5.1.2.bin";
  EXPECT_TRUE(logs.contains("⚠️ Bundled VAD model not found at: " + common::debug_quote(vad)));

  // With the XDG variables unset these are the default locations under HOME: .local/share for
  // data, .config for the models and Documents for the transcripts.
  EXPECT_TRUE(fs::exists(home / ".local/share/com.scrivlet.app/scrivlet.db"));
  EXPECT_TRUE(fs::exists(home / ".local/share/com.scrivlet.app/logs/scrivlet.log"));
  EXPECT_TRUE(fs::is_directory(home / ".config/scrivlet/models"));
  EXPECT_TRUE(fs::is_directory(home / "Documents/Scrivlet/transcripts"));

  EXPECT_EQ(invoke("get_app_version").value(), "0.8.2");
  EXPECT_EQ(invoke("get_active_llm_model").value(), "none");
  EXPECT_EQ(invoke("get_hotkey_description").value(), "Right Super + Alt");
  EXPECT_EQ(invoke("is_hotkey_recording").value(), false);
  // An unknown name is answered with an error by the dispatcher, so invoke() returns here too
  // instead of waiting.
  EXPECT_EQ(invoke("get_active_parakeet_model").error(), "Command get_active_parakeet_model not found");
  // The default arguments are an empty object, so the required key is missing and the error names
  // both the argument and the command.
  EXPECT_EQ(invoke("download_model").error(),
            "invalid args `modelName` for command `download_model`: command download_model missing required key modelName");
}

TEST_F(SetupTest, TheTableHoldsEveryCommandOnceWithItsKind) {
  // An exact count: adding or removing a command means changing this number too. The kinds below
  // are checked for the listed names alone, so a new command should also be added to one of the
  // lists.
  EXPECT_EQ(table.size(), 68u);
  const std::set<std::string> quick = {"get_app_version", "show_recording_overlay", "hide_recording_overlay",
                                       "update_audio_level", "get_available_llm_models",
                                       "get_available_transcription_models", "has_any_transcription_model",
                                       "get_hotkey_config", "get_hotkey_description", "set_hotkey_config",
                                       "get_dictation_routes", "set_hotkey_paused", "ask_paste_permission_again"};
  for (const auto& name : quick) EXPECT_EQ(table.kind_of(name), ipc::CommandTable::Kind::quick) << name;
  for (const char* name : {"check_for_updates", "clipboard_paste", "transcribe_audio_bytes", "stop_hotkey_recording",
                           "list_transcripts_with_metadata", "clean_transcript", "open_models_directory"})
    EXPECT_EQ(table.kind_of(name), ipc::CommandTable::Kind::task) << name;
  EXPECT_FALSE(table.contains("set_active_parakeet_model"));
}

// A fresh start-up on the fake host whose models folder holds `files` (copies of a fixture
// model) and whose settings name `chosen` as the active model.
class ModelStateTest : public SetupTest {
 protected:
  // Initialised after the base class, so home is already set. The folder itself is made by
  // start().
  const fs::path models = home / ".config/scrivlet/models";

  void put_model(const std::string& file) {
    // Every model is the same fixture under another file name, so the tests tell models apart by
    // name alone. copy_file() throws when the target exists, so callers must not put the same file
    // twice.
    fs::copy_file(fs::path(SCRIVLET_FIXTURES_DIR) / "whisper/models/micro-f16.bin", models / file);
  }

  // Call through ASSERT_NO_FATAL_FAILURE.
  void start(const std::string& chosen, const std::vector<std::string>& files) {
    // The previous app goes before its folders are deleted, so that it does not keep working on a
    // database that is being removed. On the first call there is none and this does nothing.
    fresh.reset();
    // Settings, database and models of the previous case all go, so each case depends only on its
    // own arguments. The command table and the log capture carry on across cases.
    fs::remove_all(home / ".config");
    fs::remove_all(home / ".local");
    fs::create_directories(models);
    for (const auto& file : files) put_model(file);
    fs::create_directories(home / ".local/share/com.scrivlet.app");
    {
      // The choice is written before setup because setup reads it to decide which model to
      // preload. The inner scope ends this object's use of the database before the app opens the
      // same file.
      auto settings = settings::AppSettings::create(home / ".local/share/com.scrivlet.app/scrivlet.db");
      ASSERT_TRUE(settings) << settings.error();
      ASSERT_TRUE(settings->set_active_whisper_model(chosen));
    }
    fresh = std::make_unique<host::fake::FakeApp>(host::PathsConfig{.resource_dir_override = home / "resources"});
    fresh->add_window("main");
    auto& s = fresh->services();
    s.manage<host::PanelHost>(std::make_shared<host::fake::FakePanelHost>());
    s.manage<host::TrayHost>(std::make_shared<host::fake::FakeTrayHost>());
    s.manage<host::KeyListener>(std::make_shared<IdleKeyListener>());
    s.manage<host::AudioInput>(std::make_shared<host::fake::FakeAudioInput>());
    ASSERT_TRUE(app::setup(*fresh));
  }

  // Uses the base class's table with the other app: the commands act on the app passed to the
  // dispatch, so one table serves both.
  ipc::Reply invoke_fresh(const std::string& name, Json args = Json::object()) {
    std::promise<ipc::Reply> answer;
    ipc::dispatch_or_reject(table, {name, std::move(args), false, "main", [&](ipc::Reply r) { answer.set_value(r); }},
                            *fresh);
    return answer.get_future().get();
  }

  std::optional<std::string> loaded_model() {
    // start() must have succeeded first, as the service is used without a check. The lock is held
    // until the function returns. An empty result means that no model is loaded; a failed lock
    // gives the same value but also fails the test.
    auto processor = fresh->services().get<common::Guarded<audio::AudioProcessor>>()->lock();
    EXPECT_TRUE(processor);
    return processor ? (*processor)->model_name() : std::nullopt;
  }

  // Runs before the base destructor, so commands still using this app finish and the app is gone
  // before the home folder is deleted.
  ~ModelStateTest() override {
    runtime.wait_idle();
    fresh.reset();
  }

  std::unique_ptr<host::fake::FakeApp> fresh;
};

// Start-up loads the model dictation will use: the chosen one, or Base when its file is gone.
TEST_F(ModelStateTest, StartUpPreloadsTheChosenModelOrFallsBackToBase) {
  struct Case {
    std::string chosen;
    std::vector<std::string> files;
    std::optional<std::string> loaded;
  };
  // The choice is Small in each case and only the files differ: with both present Small is loaded,
  // with Base alone Base is loaded, and with none nothing is loaded while start-up still succeeds.
  const Case cases[] = {
      {"ggml-small.bin", {"ggml-base.bin", "ggml-small.bin"}, "ggml-small.bin"},
      {"ggml-small.bin", {"ggml-base.bin"}, "ggml-base.bin"},
      {"ggml-small.bin", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen + " with " + std::to_string(c.files.size()) + " files");
    // A fatal assertion inside start() only leaves start(); this wrapper ends the test as well, so
    // loaded_model() is not called on a half-built app.
    ASSERT_NO_FATAL_FAILURE(start(c.chosen, c.files));
    EXPECT_EQ(loaded_model(), c.loaded);
  }
  EXPECT_TRUE(logs.contains("⚠️ Active Whisper model ggml-small.bin is not downloaded: dictation uses ggml-base.bin"));
}

// Removing a model leaves the choice, the loaded model and what the settings page shows (the
// choice when downloaded, else Base when downloaded, else none) agreeing, and the removed file
// coming back changes none of them.
TEST_F(ModelStateTest, RemovingAModelKeepsTheChoiceAndTheLoadedModelTogether) {
  struct Case {
    std::string chosen;
    std::vector<std::string> files;
    std::string removed;
    std::string active_after;
    std::optional<std::string> loaded_after;
  };
  // In the second case Small is removed and Base is not there: the choice still moves to Base,
  // with nothing loaded. In the third Base is chosen and removed: Small is present but not taken
  // up, so the choice stays Base and nothing is loaded. In the fourth the removed model was not in
  // use, so nothing changes.
  const Case cases[] = {
      {"ggml-small.bin", {"ggml-base.bin", "ggml-small.bin"}, "ggml-small.bin", "ggml-base.bin", "ggml-base.bin"},
      {"ggml-small.bin", {"ggml-small.bin"}, "ggml-small.bin", "ggml-base.bin", std::nullopt},
      {"ggml-base.bin", {"ggml-base.bin", "ggml-small.bin"}, "ggml-base.bin", "ggml-base.bin", std::nullopt},
      {"ggml-small.bin", {"ggml-base.bin", "ggml-small.bin"}, "ggml-base.bin", "ggml-small.bin", "ggml-small.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen + " active, " + c.removed + " removed, " + std::to_string(c.files.size()) + " files");
    ASSERT_NO_FATAL_FAILURE(start(c.chosen, c.files));
    // Checks the starting point: without the chosen model loaded beforehand, an empty result after
    // the removal would prove nothing.
    ASSERT_EQ(loaded_model(), std::optional<std::string>(c.chosen));
    auto removed = invoke_fresh("delete_model", {{"modelName", c.removed}});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(models / c.removed));
    for (const char* moment : {"after the removal", "with the file back"}) {
      SCOPED_TRACE(moment);
      EXPECT_EQ(invoke_fresh("get_active_whisper_model"), Json(c.active_after));
      EXPECT_EQ(loaded_model(), c.loaded_after);
      // The first pass ends by restoring the file, so the second pass repeats the same two checks
      // with it present. The test for existence keeps the second pass from copying onto a file
      // that is already there.
      if (!fs::exists(models / c.removed)) put_model(c.removed);
    }
  }
}

TEST_F(SetupTest, ClosingTheMainWindowOnlyHidesIt) {
  ASSERT_TRUE(app::setup(*app));
  // False means the close was held back. The empty exit code further down shows that the app was
  // not asked to quit either.
  EXPECT_FALSE(main_window->request_close());
  EXPECT_FALSE(main_window->is_visible());
  EXPECT_TRUE(logs.contains("Window close requested - hiding window instead of quitting"));
  EXPECT_FALSE(app->exit_code().has_value());
}

TEST_F(SetupTest, WithoutATrayShownClosingTheMainWindowQuits) {
  ASSERT_TRUE(app::setup(*app));
  // Changed after setup, so the test also shows that the tray is looked at when the window closes
  // and not once at start-up.
  trays->tray("main")->shown = false;
  main_window->request_close();
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_TRUE(logs.contains(
      "Window close requested - quitting: no tray icon is shown (no StatusNotifier host or system tray)"));
}

TEST_F(SetupTest, MissingTrayIconEndsStartUp) {
  fs::path icon = home / "resources" / "icons" / "tray-icon.png";
  fs::remove(icon);
  auto result = app::setup(*app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Tray icon file not found at: " + common::debug_quote(icon) + ". Ensure icons are bundled correctly.");
}

TEST_F(SetupTest, AnUncreatableDataFolderEndsStartUpWithItsCause) {
  // The parent must exist before a plain file can take the place of "share". Creating the app's
  // folder below that file then fails with the system's "Not a directory", which the message has
  // to pass on.
  fs::create_directories(home / ".local");
  testing_support::write_file(home / ".local/share", "a file where a folder belongs");
  auto result = app::setup(*app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to create app data directory: Not a directory");
}

// A database of the program's own making, with one transcript and the settings table filled.
void make_database(const fs::path& path) {
  auto db = db::Db::create(path.string());
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->upsert_transcript_raw("kept.md", "words"));
  ASSERT_TRUE(settings::AppSettings::create(path));
}

// Overwrites the page holding the settings table's rows: the file's header stays sound.
void damage_settings_table(const fs::path& path) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  // SQLite's schema table records the root page of each table, so the right page is found whatever
  // the layout of the file.
  sqlite3_prepare_v2(handle, "SELECT rootpage FROM sqlite_master WHERE name = 'app_settings'", -1, &query, nullptr);
  ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
  const int page = sqlite3_column_int(query, 0);
  // The statement has to be finalised first: sqlite3_close() refuses to close a connection that
  // still has one.
  sqlite3_finalize(query);
  sqlite3_close(handle);
  // Opening for both reading and writing keeps the existing contents; writing alone would empty
  // the file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // SQLite counts pages from 1, so page 5 starts at byte (5 - 1) * 4096 = 16384. The 4096 must
  // match the page size of the database, which is SQLite's default. Page 1, with the header and
  // the schema, stays untouched.
  file.seekp(static_cast<std::streamoff>(page - 1) * 4096);
  file << std::string(4096, '\x5a');
}

std::vector<fs::path> kept_aside(const fs::path& data, const std::string& name) {
  std::vector<fs::path> kept;
  // The name must be followed directly by ".damaged-", so a search for "scrivlet.db" does not
  // count a kept "scrivlet.db-journal". The folder must exist, or the iterator throws. The order
  // of the result is unspecified.
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().filename().string().starts_with(name + ".damaged-")) kept.push_back(entry.path());
  return kept;
}

// What cannot serve as the database, and how to put it in place.
struct Unusable {
  const char* name;
  void (*make)(const fs::path& db);
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Unusable. Without it a failure would show the parameter as raw bytes.
void PrintTo(const Unusable& unusable, std::ostream* out) { *out << unusable.name; }

class UnusableDatabaseTest : public SetupTest, public ::testing::WithParamInterface<Unusable> {};

TEST_P(UnusableDatabaseTest, IsKeptAsideAndAFreshOneStarts) {
  const fs::path data = home / ".local/share/com.scrivlet.app";
  fs::create_directories(data);
  GetParam().make(data / "scrivlet.db");

  auto result = app::setup(*app);
  ASSERT_TRUE(result) << result.error();
  auto kept = kept_aside(data, "scrivlet.db");
  // Exactly one entry, also for the folder and the link, which are moved as they are. Its path is
  // then looked for in the log line and in the notice.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(logs.contains("⚠️ The damaged database was kept as " + kept[0].string() + " and a fresh one is started"));
  // The user is told too, with the place of the kept file.
  auto notices = notifier->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].summary, "Scrivlet started with a new database");
  EXPECT_NE(notices[0].body.find(kept[0].string()), std::string::npos) << notices[0].body;
  // The fresh database and the settings in it work, and so do commands that need them.
  EXPECT_EQ(invoke("get_active_llm_model").value(), "none");
  // Empty also in the DamagedSettingsTable case, whose old database held "kept.md": nothing is
  // carried over from the file set aside.
  EXPECT_EQ(invoke("list_all_transcripts").value(), Json::array());
}

std::string not_a_database() {
  std::string garbage;
  // 4096 times 15 characters gives 61440 bytes, so the file is well beyond the size of a header
  // and is rejected for its contents, not for being too short.
  for (int i = 0; i < 4096; ++i) garbage += "not a database ";
  return garbage;
}

// The last three kinds are not regular files. Opening a FIFO for reading normally waits for a
// writer, and a link to nothing counts as absent for fs::exists(), which follows links. The
// closing lambda turns each name into part of the test name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Database, UnusableDatabaseTest,
    ::testing::Values(
        Unusable{"NotADatabase", [](const fs::path& db) { testing_support::write_file(db, not_a_database()); }},
        Unusable{"DamagedSettingsTable", [](const fs::path& db) { make_database(db); damage_settings_table(db); }},
        Unusable{"Folder", [](const fs::path& db) { fs::create_directories(db / "inside"); }},
        Unusable{"Fifo", [](const fs::path& db) { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); }},
        Unusable{"LinkToNothing", [](const fs::path& db) { fs::create_symlink(db.parent_path() / "gone" / "x.db", db); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO or a folder beside a sound database, where the engine looks for its journal and
// write-ahead log: those go aside alone, and the transcripts stay.
TEST_F(SetupTest, StrayEntriesBesideTheDatabaseAreKeptAsideAlone) {
  const fs::path data = home / ".local/share/com.scrivlet.app";
  fs::create_directories(data);
  // Made before the stray entries, since SQLite would run into them while writing the database.
  make_database(data / "scrivlet.db");
  ASSERT_EQ(::mkfifo((data / "scrivlet.db-journal").c_str(), 0600), 0);
  fs::create_directories(data / "scrivlet.db-wal");

  auto result = app::setup(*app);
  ASSERT_TRUE(result) << result.error();
  // The three counts together show that only the strays were moved. No notice is expected because
  // the user's database is still the one in use.
  EXPECT_EQ(kept_aside(data, "scrivlet.db").size(), 0u);
  EXPECT_EQ(kept_aside(data, "scrivlet.db-journal").size(), 1u);
  EXPECT_EQ(kept_aside(data, "scrivlet.db-wal").size(), 1u);
  EXPECT_TRUE(notifier->notices().empty());
  auto listed = invoke("list_all_transcripts");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["filename"], "kept.md");
}

// A database another program keeps locked cannot be set aside: start-up is refused, saying so,
// once the busy wait is over.
TEST_F(SetupTest, ADatabaseLockedByAnotherProgramIsRefusedWithoutAHang) {
  const fs::path data = home / ".local/share/com.scrivlet.app";
  fs::create_directories(data);
  make_database(data / "scrivlet.db");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((data / "scrivlet.db").c_str(), &other), SQLITE_OK);
  // SQLite treats a second connection in the same process like another program, so this open
  // transaction holds the lock throughout setup.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto result = app::setup(*app);
  // Closing rolls the transaction back and frees the lock. It comes before the assertions so that
  // a failing one cannot skip it.
  sqlite3_close(other);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to initialize database: the database is locked by another program (waited 5 s): " +
                                (data / "scrivlet.db").string());
  // The database was busy, not damaged, so it must still be in its place under its own name.
  EXPECT_EQ(kept_aside(data, "scrivlet.db").size(), 0u);
}

}  // namespace
