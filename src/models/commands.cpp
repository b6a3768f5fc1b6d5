/*
 * Connects the page's model commands to the catalogue and the ModelDownloader. A handler takes its
 * arguments and services from the call, runs one operation, and replies with JSON or with the
 * error text it was given. The handlers capture nothing: the downloader is looked up on each call,
 * so registration does not need it to exist. Catalogue entries go out with snake_case keys and
 * downloadable models with camelCase ones, and the pages depend on both spellings.
 */
#include "models/commands.hpp"

#include "common/log.hpp"
#include "host/opener.hpp"
#include "utils/path_text.hpp"

namespace models {
namespace {

// An empty optional becomes null, so its key stays in the object and a page finds the same set of
// keys for each entry.
template <class T>
ipc::Json optional_json(const std::optional<T>& value) {
  return value ? ipc::Json(*value) : ipc::Json(nullptr);
}

// Serves both catalogue lists: overload resolution picks the to_json for the item type. A failed
// load passes its message on unchanged, while an empty list is a successful empty array.
template <class List>
ipc::Reply list_reply(const common::Result<List>& list) {
  if (!list) return std::unexpected(list.error());
  ipc::Json out = ipc::Json::array();
  for (const auto& item : *list) out.push_back(to_json(item));
  return out;
}

// The models that download_model can fetch: the downloader's list, then the catalogue's
// language models (the first entry of a file name wins).
std::vector<ModelInfo> download_candidates(const ModelDownloader& downloader) {
  auto candidates = downloader.get_available_models();
  // A catalogue that fails to load is passed over here, so the downloader's own models can still
  // be fetched.
  if (auto llms = ModelConfigManager::load_all()) {
    for (const auto& [id, entry] : *llms) {
      if (entry.filename == "none") continue;
      // The catalogue counts in megabytes and ModelInfo in bytes. Widening before the
      // multiplication matters: 5000 MB is 5,000,000,000 bytes, more than 32 bits can hold.
      candidates.push_back({entry.filename, entry.download_url, entry.description, uint64_t{entry.size_mb} * 1'000'000});
    }
  }
  return candidates;
}

}  // namespace

ipc::Json to_json(const ModelConfig& m) {
  return {{"name", m.name},         {"description", m.description}, {"filename", m.filename},
          {"download_url", m.download_url}, {"size_mb", m.size_mb}, {"prompt_variant", m.prompt_variant}};
}

ipc::Json to_json(const TranscriptionModelConfig& m) {
  return {{"name", m.name},
          {"description", m.description},
          {"filename", m.filename},
          {"download_url", m.download_url},
          {"size_mb", m.size_mb},
          {"model_type", m.model_type},
          {"encoder_url", optional_json(m.encoder_url)},
          {"encoder_filename", optional_json(m.encoder_filename)},
          {"threads", optional_json(m.threads)}};
}

// The downloaded flag is a separate argument because it depends on the state of the disk, which
// the caller asks the downloader about.
ipc::Json to_json(const ModelInfo& m, bool is_downloaded) {
  return {{"fileName", m.file_name},
          {"url", m.url},
          {"size", m.size},
          {"description", m.description},
          {"isDownloaded", is_downloaded}};
}

void register_models_commands(ipc::CommandTable& table) {
  table.quick("get_available_llm_models", [](ipc::Call&) -> ipc::Reply { return list_reply(get_available_llm_models()); });
  table.quick("get_available_transcription_models",
              [](ipc::Call&) -> ipc::Reply { return list_reply(get_available_transcription_models()); });

  table.quick("has_any_transcription_model", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto downloader, call.service<ModelDownloader>("downloader"));
    SCRIV_TRY(bool any, downloader->has_any_transcription_model());
    return any;
  });

  table.task("get_available_models", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto downloader, call.service<ModelDownloader>("downloader"));
    ipc::Json out = ipc::Json::array();
    // Goes through the downloader's list alone. The catalogue's language models that
    // download_candidates adds are not merged in here, though download_model accepts them.
    for (const auto& model : downloader->get_available_models())
      out.push_back(to_json(model, downloader->is_model_downloaded(model.file_name)));
    return out;
  });

  table.task("download_model", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto model_name, call.arg<std::string>("modelName"));
    SCRIV_TRY(auto downloader, call.service<ModelDownloader>("downloader"));
    // The name must equal a candidate's file name exactly. The first match decides the outcome: if
    // its download fails, that error is returned and no later candidate is tried.
    for (const auto& candidate : download_candidates(*downloader)) {
      if (candidate.file_name != model_name) continue;
      SCRIV_TRY(auto path, downloader->download_model(candidate));
      return utils::path_text(path);
    }
    return std::unexpected("Model not found: " + model_name);
  });

  table.task("delete_model", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto model_name, call.arg<std::string>("modelName"));
    SCRIV_TRY(auto downloader, call.service<ModelDownloader>("downloader"));
    // The file goes first, and a failed deletion returns before the follower runs, so nothing lets
    // go of a model that is still there. If the follower fails, the command reports an error
    // although the file is already gone.
    SCRIV_TRY_VOID(downloader->delete_model(model_name));
    // The follower is optional: when no such service is registered, deletion ends with the file.
    if (auto follower = call.app().services().get<ModelRemovalFollower>())
      SCRIV_TRY_VOID(follower->follow(call.app(), model_name));
    return nullptr;
  });

  table.task("is_model_downloaded", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto model_name, call.arg<std::string>("modelName"));
    SCRIV_TRY(auto downloader, call.service<ModelDownloader>("downloader"));
    return downloader->is_model_downloaded(model_name);
  });

  table.task("list_downloaded_models", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto downloader, call.service<ModelDownloader>("downloader"));
    SCRIV_TRY(auto names, downloader->list_downloaded_models());
    return names;
  });

  table.task("get_models_directory", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto downloader, call.service<ModelDownloader>("downloader"));
    return utils::path_text(downloader->models_dir());
  });

  table.task("open_models_directory", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto downloader, call.service<ModelDownloader>("downloader"));
    auto opener = call.app().services().get<host::Opener>();
    // The opener is looked up with get and tested here, so that its absence gives a message
    // written for the user. Both failures share the same opening words.
    if (!opener) return std::unexpected(std::string("Failed to open models directory: no folder opener is available"));
    auto opened = opener->open_path(downloader->models_dir());
    if (!opened) return std::unexpected("Failed to open models directory: " + opened.error());
    return nullptr;
  });
}

}  // namespace models
