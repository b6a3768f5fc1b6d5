/*
 * Turns audio into text for the page's commands, and loads the Whisper model or reports whether
 * one is loaded. Uploaded bytes pass a name check, are written to the audio folder, transcribed
 * from there and, for recordings and quick requests, removed again; a file given by path is
 * transcribed where it lies. The handlers share one guarded AudioProcessor, so transcriptions,
 * model loads and status queries take turns on its lock. A failed step ends the command with its
 * error, except the removal, which is only logged.
 */
#include "audio/commands.hpp"

#include <fmt/format.h>

#include <system_error>

#include "audio/file_decoder.hpp"
#include "audio/processor.hpp"
#include "common/debug_quote.hpp"
#include "common/guarded.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "ipc/command_table.hpp"
#include "storage/storage.hpp"
#include "utils/file_utils.hpp"

namespace audio {
namespace {

namespace fs = std::filesystem;
using ipc::Call;
using ipc::Json;
using ipc::Reply;
using GuardedProcessor = common::Guarded<AudioProcessor>;

auto& log() {
  static const auto logger = common::logger("app_lib::audio::processor");
  return logger;
}

// Holds the engine's lock for exactly the transcription of one file; its scratch is resident only
// meanwhile.
common::Result<std::string> transcribe_locked(GuardedProcessor& engine, const fs::path& path) {
  SCRIV_TRY(auto processor, engine.lock());
  processor->warm_up();
  auto text = transcribe_audio(*processor, path);
  // The result is not unwrapped before this call, so the scratch is given back after a failed
  // transcription too.
  processor->release_memory();
  return text;
}

// An uploaded file as the page sent it, already saved under a free name in the audio folder.
struct SavedUpload {
  // The name actually written, which can differ from the requested one when that was taken.
  std::string name;
  fs::path path;
};

common::Result<SavedUpload> save_upload(const storage::StorageManager& storage, const std::string& name,
                                        const std::vector<uint8_t>& bytes) {
  SCRIV_TRY(auto saved, utils::FileUtils::write_unique_file(storage.audio_dir(), name, bytes));
  return SavedUpload{std::move(saved.first), std::move(saved.second)};
}

// Removes a file that has served its purpose; failing to do so costs only a warning.
void remove_used_file(const fs::path& path, std::string_view failed_format, std::string_view done_format) {
  std::error_code ec;
  // remove() returns false without an error when the file does not exist; that case is turned into
  // an error here so that it is logged as a warning, not as a deletion.
  if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  // The formats are checked only at run time: the failure text needs two placeholders, path and
  // reason, and the success text one.
  if (ec)
    log()->warn(fmt::runtime(failed_format), common::debug_quote(path), ec.message());
  else
    log()->info(fmt::runtime(done_format), common::debug_quote(path));
}

// The uploaded name must stay inside the audio folder: one plain path component.
common::Status check_upload_name(const std::string& name) {
  // Must run before save_upload, which joins the name to the audio folder.
  if (!utils::is_plain_file_name(name)) return common::fail(fmt::format("Invalid file name: {}", common::debug_quote(name)));
  return {};
}

Reply transcribe_audio_bytes(Call& call) {
  SCRIV_TRY(auto file_name, call.arg<std::string>("fileName"));
  SCRIV_TRY(auto file_bytes, call.arg<std::vector<uint8_t>>("fileBytes"));
  SCRIV_TRY(auto engine, call.service<GuardedProcessor>("processor"));
  SCRIV_TRY(auto storage, call.service<storage::StorageManager>("storage"));
  SCRIV_TRY_VOID(check_upload_name(file_name));

  log()->info("Received audio file: {} ({} bytes)", file_name, file_bytes.size());
  // Judged by the requested name's prefix: "recording_7.wav" is deleted after use, while
  // "my_recording_7.wav" stays in the folder.
  const bool is_recording = file_name.starts_with("recording_");
  log()->info("Is recording (will be deleted after transcription): {}", is_recording);
  SCRIV_TRY(SavedUpload saved, save_upload(*storage, file_name, file_bytes));
  log()->info("Saved audio file to: {}", common::debug_quote(saved.path));

  SCRIV_TRY(std::string text, transcribe_locked(*engine, saved.path));
  if (is_recording)
    remove_used_file(saved.path, "Failed to delete recording file {}: {}", "Deleted recording file: {}");
  // Answers with the saved name, not the requested one, so the page can refer to the stored file;
  // for a recording that file is already gone.
  return Json::array({std::move(text), std::move(saved.name)});
}

Reply transcribe_audio_bytes_quick(Call& call) {
  SCRIV_TRY(auto file_name, call.arg<std::string>("fileName"));
  SCRIV_TRY(auto file_bytes, call.arg<std::vector<uint8_t>>("fileBytes"));
  SCRIV_TRY(auto engine, call.service<GuardedProcessor>("processor"));
  SCRIV_TRY(auto storage, call.service<storage::StorageManager>("storage"));
  SCRIV_TRY_VOID(check_upload_name(file_name));

  log()->info("Quick transcription: {} ({} bytes)", file_name, file_bytes.size());
  SCRIV_TRY(SavedUpload saved, save_upload(*storage, file_name, file_bytes));
  log()->info("Saved temporary audio file to: {}", common::debug_quote(saved.path));

  SCRIV_TRY(std::string text, transcribe_locked(*engine, saved.path));
  // Removed whatever its name, unlike in transcribe_audio_bytes, so the reply carries the text
  // alone.
  remove_used_file(saved.path, "Failed to delete temporary file {}: {}", "Deleted temporary file: {}");
  return Json(std::move(text));
}

// The name a file path is answered under: its last component, or "audio.mp3" when it has
// none in UTF-8.
std::string answer_name(const std::string& file_path) {
  // Walks the path by slashes, skipping empty and "." parts: "/a/b.mp3/" and "/a/b.mp3/." both
  // give "b.mp3", while "/" and "a/.." end in the default. `last` is a view into file_path, copied
  // only on return.
  std::string_view rest = file_path, last;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (last.empty() || last == ".." || !common::is_valid_utf8(last)) return "audio.mp3";
  return std::string(last);
}

Reply transcribe_audio_file(Call& call) {
  SCRIV_TRY(auto file_path, call.arg<std::string>("filePath"));
  SCRIV_TRY(auto engine, call.service<GuardedProcessor>("processor"));
  SCRIV_TRY(auto storage, call.service<storage::StorageManager>("storage"));
  (void)storage;

  log()->info("Transcribing audio file directly: {}", common::debug_quote(file_path));
  std::string name = answer_name(file_path);
  SCRIV_TRY(std::string text, transcribe_locked(*engine, fs::path(file_path)));
  return Json::array({std::move(text), std::move(name)});
}

Reply load_whisper_model(Call& call) {
  SCRIV_TRY(auto model_path, call.arg<std::string>("modelPath"));
  SCRIV_TRY(auto engine, call.service<GuardedProcessor>("processor"));
  // Held until the load is over, so no transcription can run on a half-changed model.
  SCRIV_TRY(auto processor, engine->lock());
  SCRIV_TRY_VOID(processor->load_whisper_model(fs::path(model_path)));
  return nullptr;
}

Reply is_whisper_loaded(Call& call) {
  SCRIV_TRY(auto engine, call.service<GuardedProcessor>("processor"));
  // Shares the transcription lock, so the answer can be delayed until a running transcription
  // ends.
  SCRIV_TRY(auto processor, engine->lock());
  return processor->is_model_loaded();
}

}  // namespace

void register_audio_commands(ipc::CommandTable& table) {
  table.task("transcribe_audio_bytes", transcribe_audio_bytes);
  table.task("transcribe_audio_bytes_quick", transcribe_audio_bytes_quick);
  table.task("transcribe_audio_file", transcribe_audio_file);
  table.task("load_whisper_model", load_whisper_model);
  table.task("is_whisper_loaded", is_whisper_loaded);
}

}  // namespace audio
