#include "app/setup.hpp"

#include <filesystem>

#include "ai/llama.hpp"
#include "audio/processor.hpp"
#include "common/debug_quote.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "hotkey/config.hpp"
#include "hotkey/listener.hpp"
#include "hotkey/saved.hpp"
#include "hotkey/signals.hpp"
#include "host/desktop_routes.hpp"
#include "host/notifier.hpp"
#include "hotkey_recording/state.hpp"
#include "llama_launch/llama_server_launch.hpp"
#include "models/catalogue.hpp"
#include "models/commands.hpp"
#include "models/downloader.hpp"
#include "overlay/overlay.hpp"
#include "settings/app_settings.hpp"
#include "settings/commands.hpp"
#include "storage/storage.hpp"
#include "system/last_dictation.hpp"
#include "system/tray.hpp"
#include "updater/install.hpp"

namespace app {
namespace fs = std::filesystem;

namespace {

constexpr const char* kVadModel = "ggml-silero-v5.1.2.bin";
// What dictation falls back to when the chosen model's file is missing.
constexpr const char* kFallbackModel = "ggml-base.bin";

// The catalogue's preferred decoding thread count for a model file.
std::optional<uint32_t> catalogue_threads(std::string_view model_name) {
  auto entry = models::ModelConfigManager::get_transcription_model_by_filename(model_name);
  if (!entry) return std::nullopt;
  return entry->threads;
}

common::Status create_audio_processor(host::App& app, spdlog::logger& log) {
  log.info("🔵 Initializing AudioProcessor...");
  auto processor = std::make_shared<common::Guarded<audio::AudioProcessor>>(catalogue_threads);
  auto resources = app.paths().resource_dir();
  if (!resources) return common::fail("Failed to get resource directory: " + resources.error());
  fs::path vad = *resources / "resources" / kVadModel;
  std::error_code ec;
  {
    auto p = processor->lock();
    if (fs::exists(vad, ec)) {
      (*p)->set_vad_model_path(vad);
      log.info("✓ Bundled VAD model loaded from: {}", common::debug_quote(vad));
    } else {
      log.warn("⚠️ Bundled VAD model not found at: {}", common::debug_quote(vad));
    }
  }
  app.services().manage(processor);
  return {};
}

// Loads the model dictation will use, so the first dictation does not wait for it: the chosen
// one, or Base when its file is missing, as the dictation itself falls back.
void preload_active_model(host::App& app, spdlog::logger& log) {
  log.info("🔵 Eager loading Whisper model...");
  auto config = app.paths().config_dir();
  auto processor = app.services().get<common::Guarded<audio::AudioProcessor>>();
  auto settings = app.services().get<common::Guarded<settings::AppSettings>>();
  if (!config || !processor) return;
  const fs::path models = *config / "scrivlet" / "models";
  std::string name = kFallbackModel;
  if (settings) {
    if (auto s = settings->lock(); s) {
      if (auto active = (*s)->get_active_whisper_model(); active) name = *active;
    }
  }
  std::error_code ec;
  fs::path model = models / name;
  if (!fs::exists(model, ec) && name != kFallbackModel) {
    model = models / kFallbackModel;
    // Says which model dictation uses while the chosen one's file is missing.
    if (fs::exists(model, ec))
      log.warn("⚠️ Active Whisper model {} is not downloaded: dictation uses {}", name, kFallbackModel);
  }
  if (!fs::exists(model, ec)) {
    log.info("ℹ️ No Whisper model found for eager loading (will load on first use)");
    return;
  }
  auto p = processor->lock();
  if (!p) return;
  if (auto loaded = (*p)->load_whisper_model(model); !loaded) {
    log.warn("⚠️ Failed to pre-load Whisper model: {}", loaded.error());
  } else {
    log.info("✓ Whisper model loaded - ready for transcription");
  }
}

common::Result<fs::path> create_app_data_dir(host::App& app) {
  SCRIV_TRY(fs::path data_dir, app.paths().app_data_dir());
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return common::fail("Failed to create app data directory: " + ec.message());
  return data_dir;
}

// The user's transcripts went with the damaged file: say where it was kept, outside the log.
void tell_database_set_aside(host::App& app, const std::string& kept_as) {
  auto notifier = app.services().get<host::Notifier>();
  if (!notifier) return;
  notifier->notify({.summary = "Scrivlet started with a new database",
                    .body = "The database was damaged and could not be opened. It was kept as " + kept_as +
                            "; earlier transcripts and settings are in that file.",
                    .urgency = host::Notice::Urgency::critical});
}

common::Status create_database(host::App& app, spdlog::logger& log) {
  log.info("🔵 Initializing Database...");
  SCRIV_TRY(fs::path data_dir, create_app_data_dir(app));
  fs::path db_path = data_dir / "scrivlet.db";
  if (!common::is_valid_utf8(db_path.native())) return common::fail("Invalid path");
  // A damaged file is kept aside and replaced: transcripts and dictation must not depend on it. The
  // settings live in the same file, so damage found by their schema step sets it aside too.
  std::optional<settings::AppSettings> settings;
  std::string settings_error;
  auto create_settings = [&]() -> common::Status {
    log.info("🔵 Initializing AppSettings...");
    auto created = settings::AppSettings::create(db_path);
    settings_error = created ? "" : created.error();
    if (!created) return common::fail(settings_error);
    settings.emplace(std::move(*created));
    return {};
  };
  auto db = db::Db::open_or_set_aside(db_path.string(), create_settings);
  if (!db && !settings_error.empty()) return common::fail("Failed to create app settings: " + settings_error);
  if (!db) return common::fail("Failed to initialize database: " + db.error());
  if (db->damaged_kept_as) tell_database_set_aside(app, *db->damaged_kept_as);
  app.services().manage(db->db);
  app.services().manage(std::make_shared<common::Guarded<settings::AppSettings>>(std::move(*settings)));
  return {};
}

void attach_close_to_hide(host::App& app) {
  auto* main = app.window("main");
  if (!main) return;
  main->on_close_requested([main, &app] {
    if (!sys::tray_is_shown(app)) {
      // Hidden, the program could be neither reached nor quit.
      common::logger("app_lib")->info("Window close requested - quitting: no tray icon is shown (no StatusNotifier host or system tray)");
      app.exit(0);
      return true;
    }
    common::logger("app_lib")->info("Window close requested - hiding window instead of quitting");
    (void)main->hide();  // a failure to hide is ignored
    return true;         // keep the window and its page alive
  });
}

// The routes the platform layer chose for this desktop session: installed, and said in the log.
void start_desktop_routes(host::App& app, spdlog::logger& log) {
  auto routes = app.services().get<host::DesktopRoutes>();
  auto hotkey = app.services().get<hotkey::DictationHotkey>();
  auto config = app.services().get<hotkey::GlobalHotkeyConfig>();
  if (!routes || !hotkey || !config) return;
  log.info("🖥️ Desktop session: {}", routes->session.describe());
  hotkey->start_routes(routes->hotkey_routes, config->get().parsed_keys);
  bool desktop_binds = false;
  for (const auto& status : hotkey->route_status()) {
    if (!status.problem.empty()) continue;
    log.info("🎹 Hotkey: {} ({})", status.info.name, status.info.trigger);
    desktop_binds = true;
  }
  log.info("🎹 Hotkey: X11 key listener ({})", routes->session.wayland ? "X11 windows only" : "all windows");
  if (routes->session.wayland && !desktop_binds) {
    log.info("🎹 Hotkey: command line (bind \"scrivlet --dictation toggle\" to a desktop shortcut)");
  }
  if (auto paster = app.services().get<host::Paster>()) {
    auto info = paster->route_info();
    log.info("📋 Paste: {}", info.name.empty() ? "XTest" : info.name);
  }
  log.info("📋 Clipboard: {}", routes->clipboard.name);
  for (const auto& missing : routes->unavailable) log.info("ℹ️ Not offered here: {}", missing);
}

}  // namespace

common::Status setup(host::App& app) {
  // The log file lives inside the application data folder: make the folder first, so that one
  // which cannot be made is reported as such rather than as a log file that cannot be opened.
  SCRIV_TRY_VOID(create_app_data_dir(app));
  if (auto logs = app.paths().app_log_dir(); !logs) {
    return common::fail(logs.error());
  } else if (auto sink = common::init_file_logging(*logs, "scrivlet.log"); !sink) {
    return common::fail(sink.error());
  }
  auto log = common::logger("app_lib");
  log->info("🔵 Initializing managed state...");

  log->info("🔵 Initializing recording overlay panel...");
  if (auto panel = overlay::init_recording_overlay(app); !panel) {
    return common::fail("Failed to initialize overlay panel: " + panel.error());
  }
  auto recording_state = std::make_shared<hotkey_recording::SharedHotkeyState>(hotkey_recording::HotkeyState::create());
  app.services().manage(recording_state);
  // The flag's cell lives as long as the state; reading it never waits for a stop in progress.
  auto is_recording = (*recording_state->lock())->is_recording;
  app.services().manage(std::make_shared<sys::LastDictation>());
  app.services().manage(std::make_shared<sys::RecordingProbe>(sys::RecordingProbe{[is_recording] {
    auto flag = is_recording->lock();
    return flag && **flag;
  }}));
  auto routes = app.services().get<host::DesktopRoutes>();
  const bool desktop_binds_hotkey = routes && !routes->hotkey_routes.empty();
  app.services().manage(std::make_shared<hotkey::GlobalHotkeyConfig>(
      desktop_binds_hotkey ? hotkey::HotkeyConfig::bindable_default_config() : hotkey::HotkeyConfig::default_config()));

  if (auto exe = updater::current_executable(); exe && updater::remove_stale_staged_files(*exe) > 0)
    log->info("Removed unfinished update files beside the program");

  log->info("🔵 Initializing ModelDownloader...");
  auto downloader = models::ModelDownloader::create(app.paths());
  if (!downloader) return common::fail("Failed to create model downloader: " + downloader.error());
  app.services().manage(*downloader);
  app.services().manage(std::make_shared<models::ModelRemovalFollower>(
      models::ModelRemovalFollower{.follow = settings::follow_model_removal}));

  log->info("🔵 Initializing StorageManager...");
  auto storage = storage::StorageManager::create(app.paths());
  if (!storage) return common::fail("Failed to create storage manager: " + storage.error());
  app.services().manage(*storage);

  SCRIV_TRY_VOID(create_audio_processor(app, *log));
  SCRIV_TRY_VOID(create_database(app, *log));
  hotkey::restore_saved_hotkey(app);
  preload_active_model(app, *log);

  log->info("🔵 Initializing LlamaProcessor...");
  app.services().manage(std::make_shared<common::Guarded<ai::LlamaProcessor>>(ai::LlamaProcessor::create()));
  log->info("✓ All managed state initialized");

  SCRIV_TRY_VOID(sys::build_tray(app));

  log->info("🎹 Starting global hotkey listener...");
  hotkey::start_hotkey_listener(app);
  start_desktop_routes(app, *log);

  attach_close_to_hide(app);
  SCRIV_TRY_VOID(llama_launch::launch_llama_server(app));
  return {};
}

}  // namespace app
