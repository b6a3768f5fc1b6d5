/*
 * Loads a stored transcript by file name, runs a prompt over its text and writes the outcome to
 * the database. Cleaning works on the raw text and stores the cleaned text; extraction works on
 * the cleaned text and fails while there is none. An extraction checks the model's whole reply
 * before it writes any row. No state is kept here between calls: the database carries everything
 * from one job to the next.
 */
#include "ai/transcript_jobs.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_parse.hpp"
#include "ipc/json_read.hpp"

namespace ai {
namespace {

// Free-form JSON written with its keys in ascending byte order.
using SortedJson = nlohmann::json;

// A value of another type counts as absent: "deadline": 5 yields null, not an error, since the
// model's reply may not keep to the expected types.
SortedJson string_or_null(const ipc::Json& element, const char* key) {
  auto it = element.find(key);
  if (it != element.end() && it->is_string()) return it->get<std::string>();
  return nullptr;
}

common::Result<db::Transcript> stored_transcript(const db::Db& db, std::string_view filename) {
  SCRIV_TRY(auto row, db.get_transcript_by_filename(filename));
  // A query that succeeds without finding a row is turned into an error here, so callers can use
  // the row without a test.
  if (!row) return common::fail(fmt::format("Transcript not found: {}", filename));
  return std::move(*row);
}

}  // namespace

common::Result<CleanOptions> CleanOptions::from_json(const ipc::Json& value) {
  CleanOptions options;
  // The array form goes by position, temperature first: [0.3, 900] sets 0.3 and 900. Any other
  // length is refused before an element is read.
  if (value.is_array()) {
    if (value.size() != 2)
      return common::fail(fmt::format("invalid length {}, expected struct CleanOptions with 2 elements", value.size()));
    SCRIV_TRY(options.temperature, ipc::read_json<std::optional<float>>(value[0]));
    SCRIV_TRY(options.max_tokens, ipc::read_json<std::optional<uint64_t>>(value[1]));
    return options;
  }
  ipc::RecordReader reader(value, "CleanOptions");
  if (auto error = reader.kind_error()) return common::fail(*error);
  SCRIV_TRY(options.temperature, reader.field<std::optional<float>>("temperature"));
  SCRIV_TRY(options.max_tokens, reader.field<std::optional<uint64_t>>("max_tokens"));
  return options;
}

std::string clean_metadata_json(std::string_view prompt_id, const ProcessResult& result) {
  SortedJson stats = {{"input_tokens", result.stats.input_tokens},
                      {"output_tokens", result.stats.output_tokens},
                      {"processing_time_ms", result.stats.processing_time_ms},
                      {"changes_count", result.stats.changes_count}};
  SortedJson metadata = {
      {"prompt_id", std::string(prompt_id)}, {"prompt_version", result.prompt_version}, {"stats", stats}};
  // Compact output with non-ASCII characters left as they are. The `replace` handler matters:
  // model output may hold invalid UTF-8, on which dump would throw by default.
  return metadata.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

common::Status clean_transcript(const db::Db& db, const LlamaProcessor& llama, std::string_view filename,
                                std::string_view prompt_id, const CleanOptions& options) {
  SCRIV_TRY(auto row, stored_transcript(db, filename));
  ProcessOptions run_options;
  run_options.temperature = options.temperature.value_or(0.1f);
  run_options.max_tokens = options.max_tokens.value_or(4000);
  run_options.seed = kDefaultSeed;
  run_options.chunk_size = kDefaultChunkSize;
  run_options.overlap_size = kDefaultOverlap;
  SCRIV_TRY(auto result, llama.process_with_prompt(row.raw_md, prompt_id, run_options));

  // Reached only after a successful run, so a failed one leaves the stored text alone. The text is
  // written before the run is recorded; if the second write fails, its error is returned and
  // nothing here takes the first one back.
  SCRIV_TRY_VOID(db.set_cleaned(filename, result.processed_text, clean_metadata_json(prompt_id, result)));
  SCRIV_TRY_VOID(db.insert_run(row.id, "clean", prompt_id, result.prompt_version, result.stats.to_json().dump()));
  return {};
}

common::Result<db::NewAction> action_from_reply_element(const ipc::Json& element) {
  if (!element.is_object()) return common::fail("Missing 'task' field");
  auto task = element.find("task");
  if (task == element.end() || !task->is_string()) return common::fail("Missing 'task' field");
  auto type = string_or_null(element, "type");
  auto context = string_or_null(element, "context");

  db::NewAction action;
  // {"task": "Send report", "deadline": 5} becomes an action titled "Send report" of kind "Misc",
  // its body left at the default. The data text below gets the kind chosen here, so its "type" is
  // never null, while assignee, context and deadline are null in this case.
  action.kind = type.is_string() ? type.get<std::string>() : "Misc";
  action.title = task->get<std::string>();
  if (context.is_string()) action.body = context.get<std::string>();
  SortedJson data = {{"assignee", string_or_null(element, "assignee")},
                     {"context", context},
                     {"deadline", string_or_null(element, "deadline")},
                     {"task", action.title},
                     {"type", action.kind}};
  action.data_json = data.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
  return action;
}

common::Status extract_actions(const db::Db& db, const LlamaProcessor& llama, std::string_view filename,
                               std::string_view prompt_id) {
  SCRIV_TRY(auto row, stored_transcript(db, filename));
  if (!row.cleaned_md) return common::fail("No cleaned transcript available");
  ProcessOptions run_options;
  run_options.temperature = 0.2f;
  run_options.max_tokens = 32000;
  run_options.seed = kDefaultSeed;
  // The reply must be one JSON array, so the whole transcript goes in one request: replies to
  // separate chunks would join into text that parses as nothing.
  run_options.chunk_size = std::max<uint64_t>(row.cleaned_md->size(), kDefaultChunkSize);
  // process_with_prompt splits only texts longer than the chunk size, which here is never below
  // the text's own: 5000 bytes give a chunk size of 5000, 300 bytes keep the default 2000.
  SCRIV_TRY(auto result, llama.process_with_prompt(*row.cleaned_md, prompt_id, run_options));

  auto reply = common::parse_json<ipc::Json>(result.processed_text);
  if (!reply) return common::fail("Failed to parse LLM response as JSON: " + reply.error());
  if (!reply->is_array()) return common::fail("LLM response is not a JSON array");
  std::vector<db::NewAction> actions;
  actions.reserve(reply->size());
  for (const auto& element : *reply) {
    // The rows are gathered first, so that a bad third element returns its error before the insert
    // is reached.
    SCRIV_TRY(auto action, action_from_reply_element(element));
    actions.push_back(std::move(action));
  }
  // An empty array is a valid answer: the job succeeds and writes nothing.
  if (!actions.empty()) SCRIV_TRY_VOID(db.insert_actions(row.id, actions));
  return {};
}

}  // namespace ai
