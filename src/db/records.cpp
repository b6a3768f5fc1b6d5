// JSON forms of the database records.
#include <nlohmann/json.hpp>

#include "common/json_parse.hpp"
#include "db/db.hpp"
#include "ipc/record_json.hpp"

namespace db {

using ipc::Json;
using ipc::optional_json;

namespace {

// The string under `key` of a JSON object, if there is one.
std::optional<std::string> string_at(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

// The numbers are the positions in the array form and the names are the keys in the object form,
// so both must match the order of fields. The error is asked for once, after all the fields, and
// no partly filled item is returned.
std::expected<NewAction, std::string> NewAction::from_json(const Json& value) {
  ipc::RecordJson record(value, "NewAction", 7);
  NewAction item;
  item.kind = record.field<std::string>(0, "kind");
  item.title = record.field<std::string>(1, "title");
  item.body = record.field<std::optional<std::string>>(2, "body");
  item.anchor_start = record.field<std::optional<int64_t>>(3, "anchor_start");
  item.anchor_end = record.field<std::optional<int64_t>>(4, "anchor_end");
  item.anchor_hash = record.field<std::optional<std::string>>(5, "anchor_hash");
  item.data_json = record.field<std::optional<std::string>>(6, "data_json");
  if (auto error = record.error()) return std::unexpected(std::move(*error));
  return item;
}

// Filled by position: the order must follow the struct, and two swapped texts would still compile.
TranscriptDto TranscriptDto::from(const Transcript& t) {
  return {t.id, t.filename, t.created_at, t.updated_at, t.raw_md, t.cleaned_md, t.metadata_json};
}

// The JSON type keeps insertion order, so the order of these lines is the order of the keys in the
// output.
Json TranscriptDto::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["filename"] = filename;
  out["created_at"] = created_at;
  out["updated_at"] = updated_at;
  out["raw_md"] = raw_md;
  out["cleaned_md"] = optional_json(cleaned_md);
  out["metadata_json"] = optional_json(metadata_json);
  return out;
}

// Once data_json parses, only task and type fall back to columns. {"deadline":"Friday"} gives the
// title as task, the kind as type, and no context even if the action has a body. JSON that is not
// an object, such as [1], behaves like an empty one.
ActionItemDto ActionItemDto::from(const Action& action) {
  if (action.data_json) {
    if (auto data = common::parse_json<Json>(*action.data_json)) {
      return {string_at(*data, "task").value_or(action.title), string_at(*data, "assignee"),
              string_at(*data, "deadline"), string_at(*data, "context"),
              string_at(*data, "type").value_or(action.kind)};
    }
  }
  // No usable data: the columns speak, the body serving as context.
  return {action.title, std::nullopt, std::nullopt, action.body, action.kind};
}

Json ActionItemDto::to_json() const {
  Json out = Json::object();
  out["task"] = task;
  out["assignee"] = optional_json(assignee);
  out["deadline"] = optional_json(deadline);
  out["context"] = optional_json(context);
  out["type"] = type;
  return out;
}

// The recipients appear as null when unset, so all four keys are present.
Json EmailDraft::to_json() const {
  Json out = Json::object();
  out["subject"] = subject;
  out["body"] = body;
  out["to"] = optional_json(to);
  out["cc"] = optional_json(cc);
  return out;
}

}  // namespace db
