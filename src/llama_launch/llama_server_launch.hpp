#pragma once
// The last start-up step: starts the language-model server (llama-server, shipped beside the
// program's executable) when a language model is active and its file is in the models
// folder, and logs the server's output. Its own failures are only logged; the server is
// reached later over HTTP on 127.0.0.1:8080.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

#include "common/result.hpp"
#include "host/app.hpp"
#include "host/launcher.hpp"

namespace llama_launch {

// Said at start when no language model is active. The settings page has no language-model
// choice on Linux: a model becomes active through the set_active_llm_model command.
inline constexpr const char* kNoLlmModelHint =
    "To enable text cleanup, make a language model active with the set_active_llm_model command "
    "(its file in the models folder); the settings page offers no language-model choice on Linux";

// Reads the active language model from the registered settings (a failed read counts as
// none) and launches. Fails only with "Failed to get data directory" when there is no user
// configuration folder, which ends start-up.
common::Status launch_llama_server(host::App& app);

// The same for a given active model file name (nullopt: no model is active).
common::Status launch_llama_server(host::App& app, const std::optional<std::string>& active_model);

class OwnServer;

// How long after its start the server may take to load its model before the clean-up prompt is
// no longer prepared ahead (a large model from a slow disk).
inline constexpr std::chrono::minutes kWarmWaitLimit{10};

// One output line of the server: the level its own marker names ("I", "W", "E", "D" after the
// optional timestamp) and the message without them. A line without a marker goes on at
// `previous` (a message's later lines), unless it starts with "error" or "warning".
struct ServerLine {
  spdlog::level::level_enum level;
  std::string_view text;
};
ServerLine classify_server_line(std::string_view line, spdlog::level::level_enum previous);

// A server line with its key, or the part of it the server names, taken out.
std::string redact_key(std::string line, const std::string& api_key);

// Writes the server's output lines (without its key) and its end to the log until the channel
// closes; marks `own` ended then (null: no one to tell).
void llama_server_log_reader(std::shared_ptr<host::ProcessEvents> events, std::shared_ptr<OwnServer> own = nullptr,
                             std::string api_key = {});

}  // namespace llama_launch
