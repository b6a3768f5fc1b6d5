/*
 * Turns the TOML catalogue text into typed entries: the text is parsed, each entry becomes JSON, a
 * record reader checks its fields, and the results land in a map keyed by id. Language models go
 * through this on each call, while transcription models are kept in a cache after the first
 * successful load. The text override and that cache share one mutex, and changing the override
 * clears the cache. Lookups by file name and the list functions build on the two loaders and pass
 * their errors on. The Core ML switch at the end is separate and has its own atomic.
 */
#include "models/catalogue.hpp"

#include <toml++/toml.h>

#include <atomic>
#include <mutex>
#include <sstream>

#include "common/log.hpp"
#include "ipc/json_read.hpp"
#include "models/catalogue_text.hpp"

namespace models {
namespace {

constexpr std::string_view kTarget = "app_lib::models::config";

// The mutex guards both other members. An empty cache means "not loaded yet", so a catalogue
// without transcription entries would be parsed again on each call.
struct CatalogueState {
  std::mutex mutex;
  std::optional<std::string> text_override;
  TranscriptionModelMap transcription_cache;
};

// A function-local static is built on first use, and the language makes that safe between threads,
// so callers need no set-up and do not depend on initialisation order.
CatalogueState& state() {
  static CatalogueState s;
  return s;
}

// Returns a copy, so the caller can parse without holding the lock while another thread replaces
// the override. It takes the mutex itself and must not be called with it held: std::mutex is not
// recursive.
std::string catalogue_text() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.text_override ? *s.text_override : std::string(kModelsToml);
}

std::string parse_error_text(const toml::parse_error& e) {
  const auto& begin = e.source().begin;
  return fmt::format("{} at line {} column {}", e.description(), begin.line, begin.column);
}

// TOML values as JSON, so entries are read with the same strict record reader as command
// arguments (and fail with the same wording).
ipc::Json to_json(const toml::node& node) {
  // Tables and arrays recurse, so nested values keep their shape. TOML has no null, so a key an
  // entry leaves out is simply absent from the JSON object.
  switch (node.type()) {
    case toml::node_type::table: {
      ipc::Json out = ipc::Json::object();
      for (const auto& [key, value] : *node.as_table()) out[std::string(key.str())] = to_json(value);
      return out;
    }
    case toml::node_type::array: {
      ipc::Json out = ipc::Json::array();
      for (const auto& value : *node.as_array()) out.push_back(to_json(value));
      return out;
    }
    case toml::node_type::string: return node.as_string()->get();
    case toml::node_type::integer: {
      // Non-negative numbers as unsigned, as a JSON parser would give them.
      const int64_t value = node.as_integer()->get();
      return value >= 0 ? ipc::Json(static_cast<uint64_t>(value)) : ipc::Json(value);
    }
    case toml::node_type::floating_point: return node.as_floating_point()->get();
    case toml::node_type::boolean: return node.as_boolean()->get();
    default:  // dates and times: their TOML text
      // The visitor is generic because dates, times and date-times are distinct types in the
      // library; each is streamed into a string.
      return node.visit([](const auto& value) {
        std::ostringstream text;
        text << value;
        return text.str();
      });
  }
}

// Fields are read in the order written, so with several bad fields the error names the first of
// them.
common::Result<ModelConfig> read_model(const ipc::Json& entry) {
  ipc::RecordReader r(entry, "ModelConfig");
  if (auto err = r.kind_error()) return common::fail(*err);
  ModelConfig m;
  SCRIV_TRY(m.name, r.field<std::string>("name"));
  SCRIV_TRY(m.description, r.field<std::string>("description"));
  SCRIV_TRY(m.filename, r.field<std::string>("filename"));
  // Read as optional and flattened to an empty string, so callers test for "" here and not for
  // nullopt. The transcription reader below asks for its URL as a plain string.
  SCRIV_TRY(auto url, r.field<std::optional<std::string>>("download_url"));
  m.download_url = url.value_or("");
  SCRIV_TRY(m.size_mb, r.field<uint32_t>("size_mb"));
  SCRIV_TRY(m.prompt_variant, r.field<std::string>("prompt_variant"));
  return m;
}

common::Result<TranscriptionModelConfig> read_transcription_model(const ipc::Json& entry) {
  ipc::RecordReader r(entry, "TranscriptionModelConfig");
  if (auto err = r.kind_error()) return common::fail(*err);
  TranscriptionModelConfig m;
  SCRIV_TRY(m.name, r.field<std::string>("name"));
  SCRIV_TRY(m.description, r.field<std::string>("description"));
  SCRIV_TRY(m.filename, r.field<std::string>("filename"));
  SCRIV_TRY(m.download_url, r.field<std::string>("download_url"));
  SCRIV_TRY(m.size_mb, r.field<uint32_t>("size_mb"));
  SCRIV_TRY(m.model_type, r.field<std::string>("model_type"));
  // These three stay optional instead of taking a default, so a later reader can still tell an
  // absent value from an empty string or 0.
  SCRIV_TRY(m.encoder_url, r.field<std::optional<std::string>>("encoder_url"));
  SCRIV_TRY(m.encoder_filename, r.field<std::optional<std::string>>("encoder_filename"));
  SCRIV_TRY(m.threads, r.field<std::optional<uint32_t>>("threads"));
  return m;
}

// Reads every entry of one top-level table, in ascending order of the id; the first entry
// that cannot be read ends the load.
template <class Config, class ReadEntry>
common::Result<std::map<std::string, Config>> read_section(const toml::table& doc, std::string_view section,
                                                           std::string_view entry_kind, ReadEntry read_entry) {
  // get_as gives null when the key is absent and also when it holds something other than a table,
  // so both cases end in the "Missing" message.
  const toml::table* table = doc.get_as<toml::table>(section);
  if (!table) return common::fail(fmt::format("Missing '{}' table in TOML", section));
  std::map<std::string, ipc::Json> entries;  // sorted by id
  for (const auto& [key, value] : *table) entries.emplace(std::string(key.str()), to_json(value));
  std::map<std::string, Config> out;
  for (const auto& [id, entry] : entries) {
    auto config = read_entry(entry);
    // One bad entry fails the whole section, and the entries already read are dropped with `out`.
    // The message carries the kind and id, which the reader's own error does not know.
    if (!config) return common::fail(fmt::format("Failed to parse {} '{}': {}", entry_kind, id, config.error()));
    out.emplace(id, std::move(*config));
  }
  return out;
}

// Drops the ids and copies the values. The list follows the map's order, ascending by id.
template <class Map>
auto values_of(const Map& map) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(map.size());
  for (const auto& [id, value] : map) out.push_back(value);
  return out;
}

}  // namespace

common::Result<ModelMap> ModelConfigManager::load_all() {
  auto log = common::logger(kTarget);
  log->info("Loading model configs from embedded models.toml");
  const std::string text = catalogue_text();
  log->debug("TOML contents:\n{}", text);
  toml::table doc;
  try {
    doc = toml::parse(std::string_view(text), std::string_view("models.toml"));
  } catch (const toml::parse_error& e) {
    auto message = parse_error_text(e);
    log->error("TOML parse error: {}", message);
    return common::fail("Failed to parse models.toml: " + message);
  }
  // Rendering the whole document is costly, so it is done only when the debug level would print
  // it.
  if (log->should_log(spdlog::level::debug)) {
    std::ostringstream rendered;
    rendered << doc;
    log->debug("Parsed TOML structure: {}", rendered.str());
  }
  // Only the "models" table is read here, so a bad transcription entry that is still valid TOML
  // does not fail this load.
  SCRIV_TRY(auto map, read_section<ModelConfig>(doc, "models", "model", read_model));
  log->info("Loaded {} model configurations", map.size());
  return map;
}

common::Result<ModelConfig> ModelConfigManager::get_by_filename(std::string_view filename) {
  SCRIV_TRY(auto map, load_all());
  // The map is this call's own copy, so the match can be moved out of it. If two entries share a
  // file name, the one with the lower id wins.
  for (auto& [id, config] : map)
    if (config.filename == filename) return std::move(config);
  return common::fail(fmt::format("Model with filename '{}' not found in models.toml", filename));
}

common::Result<TranscriptionModelMap> ModelConfigManager::load_transcription_models() {
  // The lock is taken twice, around the cache check and around the store, and released for the
  // parse between them, since catalogue_text locks the same mutex. Two threads making the first
  // call may therefore both parse.
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (!s.transcription_cache.empty()) return s.transcription_cache;
  }
  auto log = common::logger(kTarget);
  log->info("Loading transcription model configs from embedded models.toml");
  toml::table doc;
  try {
    const std::string text = catalogue_text();
    doc = toml::parse(std::string_view(text), std::string_view("models.toml"));
  } catch (const toml::parse_error& e) {
    // A failed load leaves the cache empty, so the next call tries again instead of repeating a
    // stored error.
    return common::fail("Failed to parse models.toml: " + parse_error_text(e));
  }
  SCRIV_TRY(auto map, read_section<TranscriptionModelConfig>(doc, "transcription_models", "transcription model",
                                                             read_transcription_model));
  log->info("Loaded {} transcription model configurations", map.size());
  {
    std::lock_guard lock(s.mutex);
    // The cache keeps a copy and the caller gets its own map, so changing the result does not
    // alter what later callers see.
    s.transcription_cache = map;
  }
  return map;
}

common::Result<TranscriptionModelConfig> ModelConfigManager::get_transcription_model_by_filename(
    std::string_view filename) {
  SCRIV_TRY(auto map, load_transcription_models());
  // Works on a copy as well: moving an entry out leaves the cached one intact.
  for (auto& [id, config] : map)
    if (config.filename == filename) return std::move(config);
  return common::fail(fmt::format("Transcription model with filename '{}' not found in models.toml", filename));
}

void ModelConfigManager::override_catalogue_text_for_testing(std::optional<std::string> text) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.text_override = std::move(text);
  // Emptying the cache makes the next transcription load parse again. load_all needs no such step,
  // as it keeps nothing.
  s.transcription_cache.clear();
}

common::Result<std::vector<ModelConfig>> get_available_llm_models() {
  SCRIV_TRY(auto map, ModelConfigManager::load_all());
  return values_of(map);
}

common::Result<std::vector<TranscriptionModelConfig>> get_available_transcription_models() {
  SCRIV_TRY(auto map, ModelConfigManager::load_transcription_models());
  return values_of(map);
}

namespace {
#ifdef __APPLE__
constexpr bool kSystemUsesCoreML = true;
#else
constexpr bool kSystemUsesCoreML = false;
#endif
// Holds three states: -1 for no override, 0 for forced off and 1 for forced on.
std::atomic<int> coreml_override{-1};  // -1: the system's own
}  // namespace

bool uses_coreml_encoder() {
  // Loaded once, so the sign test and the comparison see the same value even if a test changes the
  // override in between.
  int o = coreml_override.load();
  return o < 0 ? kSystemUsesCoreML : o == 1;
}

void override_coreml_encoder_for_testing(std::optional<bool> uses) { coreml_override = uses ? int(*uses) : -1; }

}  // namespace models
