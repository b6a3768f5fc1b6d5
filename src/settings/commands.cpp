#include "settings/commands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "audio/processor.hpp"
#include "common/guarded.hpp"
#include "common/log.hpp"
#include "settings/app_settings.hpp"

namespace settings {
namespace {

constexpr std::string_view kTarget = "app_lib::settings::commands";
using SharedSettings = common::Guarded<AppSettings>;

// Runs one store operation with the settings lock held.
template <class Op>
auto with_settings(ipc::Call& call, Op op) -> decltype(op(std::declval<AppSettings&>())) {
  SCRIV_TRY(auto shared, call.service<SharedSettings>("settings"));
  SCRIV_TRY(auto settings, shared->lock());
  return op(*settings);
}

// The models folder's file of that name when it is a regular file (links followed): a folder
// carrying a model's name is not a model.
std::optional<std::filesystem::path> model_file(host::App& app, std::string_view name) {
  auto config_dir = app.paths().config_dir();
  if (!config_dir) return std::nullopt;
  auto path = *config_dir / "scrivlet" / "models" / name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

// Saves the choice, then swaps the speech engine's model for it. The settings lock is
// released before the engine's lock is taken; the engine's lock is held from the file test
// through the load, so no transcription sees the engine between two models.
ipc::Reply set_active_whisper_model(ipc::Call& call) {
  SCRIV_TRY(auto model_name, call.arg<std::string>("modelName"));
  SCRIV_TRY(auto shared_settings, call.service<SharedSettings>("settings"));
  SCRIV_TRY(auto shared_processor, call.service<common::Guarded<audio::AudioProcessor>>("processor"));
  auto log = common::logger(kTarget);
  log->info("🔵 set_active_whisper_model: {}", model_name);
  {
    SCRIV_TRY(auto settings, shared_settings->lock());
    SCRIV_TRY_VOID(settings->set_active_whisper_model(model_name));
  }
  log->info("✓ Active model saved to settings");
  log->info("🔄 Reloading Whisper model...");

  SCRIV_TRY(auto processor, shared_processor->lock());
  if (!call.app().paths().config_dir()) return std::unexpected(std::string("Failed to get data directory"));
  const auto model_path = model_file(call.app(), model_name);
  if (!model_path)
    return std::unexpected(fmt::format("Model '{}' not found. Please download it first from Settings.", model_name));
  processor->unload_model();
  auto loaded = processor->load_whisper_model(*model_path);
  if (!loaded) return std::unexpected("Failed to load model: " + loaded.error());
  log->info("✓✓✓ Whisper model successfully changed to: {}", model_name);
  return nullptr;
}

}  // namespace

common::Status follow_model_removal(host::App& app, const std::string& file_name) {
  auto shared_settings = app.services().get<SharedSettings>();
  auto shared_processor = app.services().get<common::Guarded<audio::AudioProcessor>>();
  if (!shared_settings || !shared_processor) return {};
  auto log = common::logger(kTarget);
  {
    SCRIV_TRY(auto settings, shared_settings->lock());
    SCRIV_TRY(auto active, settings->get_active_whisper_model());
    if (active == file_name && file_name != kDefaultWhisperModel) {
      SCRIV_TRY_VOID(settings->set_active_whisper_model(kDefaultWhisperModel));
      log->info("🔄 The active Whisper model {} was removed: the active model is now {}", file_name,
                kDefaultWhisperModel);
    }
  }
  // As in set_active_whisper_model: the settings lock is released before the engine's is taken.
  SCRIV_TRY(auto processor, shared_processor->lock());
  if (processor->model_name() != file_name) return {};
  processor->unload_model();
  const auto base = model_file(app, kDefaultWhisperModel);
  if (!base) {
    log->info("No Whisper model is loaded: {} is not downloaded", kDefaultWhisperModel);
    return {};
  }
  // The removal itself succeeded: a failed load only leaves the first dictation to load the model.
  if (auto loaded = processor->load_whisper_model(*base); !loaded)
    log->warn("⚠️ Failed to load {} in place of the removed model: {}", kDefaultWhisperModel, loaded.error());
  return {};
}

void register_settings_commands(ipc::CommandTable& table) {
  table.task("get_active_whisper_model", [](ipc::Call& call) -> ipc::Reply {
    common::logger(kTarget)->info("🔵 get_active_whisper_model command called");
    SCRIV_TRY(auto name, with_settings(call, [](AppSettings& s) { return s.get_active_whisper_model(); }));
    return name;
  });

  table.task("set_active_whisper_model", set_active_whisper_model);

  table.task("get_transcription_engine", [](ipc::Call& call) -> ipc::Reply {
    common::logger(kTarget)->info("🔵 get_transcription_engine command called");
    SCRIV_TRY(auto engine, with_settings(call, [](AppSettings& s) { return s.get_transcription_engine(); }));
    return engine;
  });

  table.task("set_transcription_engine", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto engine, call.arg<std::string>("engine"));
    auto log = common::logger(kTarget);
    log->info("🔵 set_transcription_engine: {}", engine);
    SCRIV_TRY_VOID(with_settings(call, [&](AppSettings& s) { return s.set_transcription_engine(engine); }));
    log->info("✓ Transcription engine set to: {}", engine);
    return nullptr;
  });

  table.task("get_active_llm_model", [](ipc::Call& call) -> ipc::Reply {
    common::logger(kTarget)->info("🔵 get_active_llm_model command called");
    SCRIV_TRY(auto model, with_settings(call, [](AppSettings& s) { return s.get_active_llm_model(); }));
    return model.value_or(kNoLlmModel);
  });

  table.task("set_active_llm_model", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto model_name, call.arg<std::string>("modelName"));
    auto log = common::logger(kTarget);
    log->info("🔵 set_active_llm_model: {}", model_name);
    SCRIV_TRY_VOID(with_settings(call, [&](AppSettings& s) { return s.set_active_llm_model(model_name); }));
    if (model_name == kNoLlmModel)
      log->info("✓ LLM processing disabled");
    else
      log->info("✓ Active LLM model set to: {} (restart required)", model_name);
    return nullptr;
  });
}

}  // namespace settings
