#include "settings/commands.hpp"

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

}  // namespace

void register_settings_commands(ipc::CommandTable& table) {
  table.task("get_active_whisper_model", [](ipc::Call& call) -> ipc::Reply {
    common::logger(kTarget)->info("🔵 get_active_whisper_model command called");
    SCRIV_TRY(auto name, with_settings(call, [](AppSettings& s) { return s.get_active_whisper_model(); }));
    return name;
  });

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
