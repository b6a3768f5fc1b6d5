#include "settings/commands.hpp"

#include <sys/stat.h>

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
  auto config_dir = call.app().paths().config_dir();
  if (!config_dir) return std::unexpected(std::string("Failed to get data directory"));
  const auto model_path = *config_dir / "scrivlet" / "models" / model_name;
  // Only a regular file (links followed) is a model; a folder of that name is not.
  struct stat st {};
  if (::stat(model_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("Model '{}' not found. Please download it first from Settings.", model_name));
  processor->unload_model();
  auto loaded = processor->load_whisper_model(model_path);
  if (!loaded) return std::unexpected("Failed to load model: " + loaded.error());
  log->info("✓✓✓ Whisper model successfully changed to: {}", model_name);
  return nullptr;
}

}  // namespace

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
