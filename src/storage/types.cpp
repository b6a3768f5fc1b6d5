// JSON forms of the transcript-file records.
#include <nlohmann/json.hpp>

#include "storage/types.hpp"
#include "ipc/record_json.hpp"

namespace storage {

using ipc::Json;
using ipc::optional_json;

// Each number is a field's place in the array form and each string its key in the object form, so
// ["Send report", null, "Friday", null, null] gives a text and a deadline. Renumbering the fields
// changes what such an array means.
std::expected<ActionItem, std::string> ActionItem::from_json(const Json& value) {
  ipc::RecordJson record(value, "ActionItem", 5);
  ActionItem item;
  item.text = record.field<std::string>(0, "text");
  item.assignee = record.field<std::optional<std::string>>(1, "assignee");
  item.deadline = record.field<std::optional<std::string>>(2, "deadline");
  item.context = record.field<std::optional<std::string>>(3, "context");
  item.priority = record.field<std::optional<std::string>>(4, "priority");
  // Looked at once, after the last field, so an item with a failed read is dropped whole and the
  // caller gets only the error text.
  if (auto error = record.error()) return std::unexpected(std::move(*error));
  return item;
}

Json ActionItem::to_json() const {
  Json out = Json::object();
  // Keys come out in the order they are assigned here, since ordered_json keeps insertion order.
  out["text"] = text;
  out["assignee"] = optional_json(assignee);
  out["deadline"] = optional_json(deadline);
  out["context"] = optional_json(context);
  out["priority"] = optional_json(priority);
  return out;
}

std::expected<TranscriptData, std::string> TranscriptData::from_json(const Json& value) {
  ipc::RecordJson record(value, "TranscriptData", 6);
  TranscriptData data;
  data.id = record.field<std::string>(0, "id");
  data.title = record.field<std::string>(1, "title");
  data.date = record.field<std::string>(2, "date");
  data.audio_filename = record.field<std::string>(3, "audio_filename");
  data.transcript = record.field<std::string>(4, "transcript");
  // Not an optional: a transcript without action items still passes an empty array here.
  data.action_items = record.field<std::vector<ActionItem>>(5, "action_items");
  if (auto error = record.error()) return std::unexpected(std::move(*error));
  return data;
}

Json TranscriptMetadata::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["title"] = title;
  out["date"] = date;
  out["filename"] = filename;
  out["modified_time"] = modified_time;
  return out;
}

Json ExtractedItems::to_json() const {
  // Made an array before the loop, so that having no action items gives [] rather than null.
  Json items = Json::array();
  for (const auto& item : action_items) items.push_back(item.to_json());
  Json out = Json::object();
  out["action_items"] = std::move(items);
  out["summary"] = summary;
  return out;
}

}  // namespace storage
