/*
 * Registers the language-model commands and turns each call's named arguments and services into
 * work on a processor. Commands that contact the server run on a private copy from
 * working_processor, so the shared processor is not locked while the server computes; the two
 * keyword commands use the locked object itself, because they send no request. Errors leave
 * through SCRIV_TRY as the command's error, except that remove_disfluencies and
 * is_llama_server_ready fold processor failures into an ordinary answer.
 */
#include "ai/commands.hpp"

#include "ai/llama.hpp"
#include "ai/transcript_jobs.hpp"
#include "common/guarded.hpp"
#include "common/log.hpp"
#include "db/db.hpp"
#include "settings/app_settings.hpp"

namespace ai {
namespace {

using SharedLlama = common::Guarded<LlamaProcessor>;
using SharedSettings = common::Guarded<settings::AppSettings>;

auto log() { return common::logger("app_lib::ai::llama"); }

// A Status carries no value, so success becomes JSON null and an error is passed on as it is.
ipc::Reply null_reply(const common::Status& status) {
  if (!status) return std::unexpected(status.error());
  return ipc::Json(nullptr);
}

// The active language model's file name; nullopt when none is active or it cannot be read.
std::optional<std::string> active_llm_model(SharedSettings& settings) {
  // The lock is a local and ends with this function, so the settings are free again before any
  // request is made; the name is therefore returned by value.
  auto lock = settings.lock();
  if (!lock) return std::nullopt;
  auto model = (*lock)->get_active_llm_model();
  // Three cases count as no model: the read failed, nothing is stored, or the stored name is the
  // kNoLlmModel marker. The order matters, since each dereference relies on the test before it.
  if (!model || !*model || **model == settings::kNoLlmModel) return std::nullopt;
  return **model;
}

// Cleans dictated text; every failure answers the text unchanged.
std::string remove_disfluencies(SharedLlama& shared, SharedSettings& settings, const std::string& transcript) {
  log()->info("Removing disfluencies from {} char transcript", transcript.size());
  auto model = active_llm_model(settings);
  if (!model) {
    log()->info("LLM disabled, skipping disfluency removal");
    return transcript;
  }
  log()->info("Using LLM model: {}", *model);
  // The copy carries the model chosen in the settings.
  auto llama = working_processor(shared, model);
  if (!llama) {
    log()->error("Disfluency removal failed: {}, returning original", llama.error());
    return transcript;
  }
  // Asked first, so that an absent or busy server is noticed within the readiness timeout and not
  // only after the completion's own time limit.
  if (!llama->is_server_ready()) {
    log()->warn("llama-server not ready, skipping disfluency removal");
    return transcript;
  }
  auto result = llama->process_with_prompt(transcript, "remove_disfluencies", disfluency_options());
  if (!result) {
    log()->error("Disfluency removal failed: {}, returning original", result.error());
    return transcript;
  }
  // A request that succeeded can still yield no usable text; the transcript is then returned, so
  // the dictated words are not lost.
  auto cleaned = usable_cleaned_text(std::move(*result));
  if (!cleaned) {
    log()->warn("Disfluency removal returned no text, returning original");
    return transcript;
  }
  log()->info("Disfluencies removed: {} -> {} chars", transcript.size(), cleaned->size());
  // Moved explicitly, because returning the content of an optional would otherwise copy the
  // string.
  return std::move(*cleaned);
}

}  // namespace

void register_ai_commands(ipc::CommandTable& table) {
  table.task("process_text_with_llm", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto text, call.arg<std::string>("text"));
    SCRIV_TRY(auto prompt_id, call.arg<std::string>("promptId"));
    SCRIV_TRY(auto options, call.arg<ProcessOptions>("options"));
    SCRIV_TRY(auto shared, call.service<SharedLlama>("processor"));
    // nullopt clears the copy's model_file, whatever the shared processor holds; only
    // remove_disfluencies passes a model from the settings.
    SCRIV_TRY(auto llama, working_processor(*shared, std::nullopt));
    SCRIV_TRY(auto result, llama.process_with_prompt(text, prompt_id, options));
    return result.to_json();
  });

  table.task("remove_disfluencies", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto transcript, call.arg<std::string>("transcript"));
    SCRIV_TRY(auto shared, call.service<SharedLlama>("processor"));
    SCRIV_TRY(auto settings, call.service<SharedSettings>("settings"));
    return ipc::Json(remove_disfluencies(*shared, *settings, transcript));
  });

  table.task("extract_action_items", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto transcript, call.arg<std::string>("transcript"));
    SCRIV_TRY(auto shared, call.service<SharedLlama>("processor"));
    // Holds the lock for the whole keyword scan, which is local work without a wait for the
    // server.
    SCRIV_TRY(auto llama, shared->lock());
    return llama->extract_action_items(transcript).to_json();
  });

  table.task("expand_action_item", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto item, call.arg<storage::ActionItem>("actionItem"));
    SCRIV_TRY(auto expansion_type, call.arg<std::string>("expansionType"));
    SCRIV_TRY(auto transcript, call.arg<std::string>("transcript"));  // required, not used
    SCRIV_TRY(auto shared, call.service<SharedLlama>("processor"));
    SCRIV_TRY(auto llama, shared->lock());
    // Fails for an expansion type other than "email", "ticket" or "details".
    SCRIV_TRY(auto text, llama->expand_action_item(item, expansion_type));
    return ipc::Json(std::move(text));
  });

  table.task("is_llama_server_ready", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto shared, call.service<SharedLlama>("processor"));
    // No SCRIV_TRY on this result: a processor that cannot be locked answers false, like a server
    // that is not ready, and && keeps the failed result from being dereferenced.
    auto llama = working_processor(*shared, std::nullopt);
    return ipc::Json(llama && llama->is_server_ready());
  });

  table.task("clean_transcript", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto filename, call.arg<std::string>("filename"));
    SCRIV_TRY(auto prompt_id, call.arg<std::string>("promptId"));
    SCRIV_TRY(auto options, call.arg<CleanOptions>("options"));
    SCRIV_TRY(auto db, call.service<db::Db>("db"));
    SCRIV_TRY(auto shared, call.service<SharedLlama>("llama"));
    SCRIV_TRY(auto llama, working_processor(*shared, std::nullopt));
    // Calls the free function of the same name; the caller learns only success or failure, as the
    // reply holds no text.
    return null_reply(clean_transcript(*db, llama, filename, prompt_id, options));
  });

  table.task("extract_actions", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto filename, call.arg<std::string>("filename"));
    SCRIV_TRY(auto prompt_id, call.arg<std::string>("promptId"));
    SCRIV_TRY(auto db, call.service<db::Db>("db"));
    SCRIV_TRY(auto shared, call.service<SharedLlama>("llama"));
    SCRIV_TRY(auto llama, working_processor(*shared, std::nullopt));
    return null_reply(extract_actions(*db, llama, filename, prompt_id));
  });
}

}  // namespace ai
