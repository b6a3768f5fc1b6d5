/*
 * Connects the transcript store to the command table. Each handler takes its arguments from the
 * call, looks up the services it needs, calls the StorageManager and turns the result into a JSON
 * reply; the first step that fails ends the handler with its error. The handlers keep no state,
 * and register_storage_commands binds them to their command names.
 */
#include "storage/commands.hpp"

#include "host/opener.hpp"
#include "storage/storage.hpp"
#include "utils/file_utils.hpp"
#include "utils/path_text.hpp"

namespace storage {

using ipc::Call;
using ipc::Json;
using ipc::Reply;

namespace {

Json string_array(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& name : names) out.push_back(name);
  return out;
}

Reply save_transcript(Call& call) {
  SCRIV_TRY(auto data, call.arg<TranscriptData>("data"));
  SCRIV_TRY(auto storage, call.service<StorageManager>("storage"));
  SCRIV_TRY(auto path, storage->save_transcript(data));
  return Json(utils::path_text(path));
}

Reply save_cleaned_transcript(Call& call) {
  SCRIV_TRY(auto filename, call.arg<std::string>("filename"));
  SCRIV_TRY(auto content, call.arg<std::string>("cleanedContent"));
  SCRIV_TRY(auto storage, call.service<StorageManager>("storage"));
  SCRIV_TRY_VOID(storage->save_cleaned_transcript(filename, content));
  return nullptr;
}

Reply get_transcript_content(Call& call) {
  SCRIV_TRY(auto filename, call.arg<std::string>("filename"));
  SCRIV_TRY(auto storage, call.service<StorageManager>("storage"));
  SCRIV_TRY(auto text, storage->load_transcript_content(filename));
  return Json(std::move(text));
}

Reply list_transcripts(Call& call) {
  SCRIV_TRY(auto storage, call.service<StorageManager>("storage"));
  // Works from the folder listing alone and opens no transcript, so names come in the order
  // list_files_in_dir gives them, not newest first as in the metadata listing.
  auto names = utils::FileUtils::list_files_in_dir(storage->transcripts_dir(), ".md");
  if (!names) return std::unexpected("Failed to list transcripts: " + names.error());
  return string_array(*names);
}

Reply list_transcripts_with_metadata(Call& call) {
  SCRIV_TRY(auto offset, call.arg<uint64_t>("offset"));
  SCRIV_TRY(auto limit, call.arg<uint64_t>("limit"));
  SCRIV_TRY(auto storage, call.service<StorageManager>("storage"));
  // Offset 20 with limit 10 covers the 21st to 30th newest files, and an offset past the end gives
  // an empty array. Files whose metadata cannot be read are skipped, so a page shorter than
  // `limit` is not necessarily the last.
  SCRIV_TRY(auto page, storage->list_transcripts_with_metadata(offset, limit));
  Json out = Json::array();
  for (const auto& meta : page) out.push_back(meta.to_json());
  return out;
}

Reply list_audio_files(Call& call) {
  SCRIV_TRY(auto storage, call.service<StorageManager>("storage"));
  auto names = utils::FileUtils::list_files_in_dir(storage->audio_dir());
  if (!names) return std::unexpected("Failed to list audio files: " + names.error());
  return string_array(*names);
}

// One get and one open command per folder of the storage manager.
using FolderOf = const std::filesystem::path& (StorageManager::*)() const;

ipc::Body get_folder(FolderOf folder) {
  // The member pointer is captured by value because the handler outlives this call. The storage
  // service is looked up on each command, so it need not be registered yet when the table is
  // filled.
  return [folder](Call& call) -> Reply {
    SCRIV_TRY(auto storage, call.service<StorageManager>("storage"));
    return Json(utils::path_text(((*storage).*folder)()));
  };
}

ipc::Body open_folder(FolderOf folder, std::string error_prefix) {
  return [folder, error_prefix](Call& call) -> Reply {
    SCRIV_TRY(auto storage, call.service<StorageManager>("storage"));
    SCRIV_TRY(auto opener, call.service<host::Opener>("opener"));
    // The prefix names the folder and ends in ": ", so the opener's own reason can follow it
    // directly.
    if (auto opened = opener->open_path(((*storage).*folder)()); !opened)
      return std::unexpected(error_prefix + opened.error());
    return nullptr;
  };
}

}  // namespace

void register_storage_commands(ipc::CommandTable& table) {
  table.task("save_transcript", save_transcript);
  table.task("save_cleaned_transcript", save_cleaned_transcript);
  table.task("get_transcript_content", get_transcript_content);
  table.task("list_transcripts", list_transcripts);
  table.task("list_transcripts_with_metadata", list_transcripts_with_metadata);
  table.task("list_audio_files", list_audio_files);
  // The folder commands differ only in the getter passed in; a further folder needs a const
  // StorageManager getter returning a path reference to fit FolderOf.
  table.task("get_scrivlet_directory", get_folder(&StorageManager::base_dir));
  table.task("get_audio_directory", get_folder(&StorageManager::audio_dir));
  table.task("get_transcripts_directory", get_folder(&StorageManager::transcripts_dir));
  table.task("open_scrivlet_directory",
             open_folder(&StorageManager::base_dir, "Failed to open Scrivlet directory: "));
  table.task("open_audio_directory", open_folder(&StorageManager::audio_dir, "Failed to open audio directory: "));
  table.task("open_transcripts_directory",
             open_folder(&StorageManager::transcripts_dir, "Failed to open transcripts directory: "));
}

}  // namespace storage
