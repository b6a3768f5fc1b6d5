#pragma once
// The last start-up step: starts the language-model server (llama-server, shipped beside the
// program's executable) when a language model is active and its file is in the models
// folder, and logs the server's output. Its own failures are only logged; the server is
// reached later over HTTP on 127.0.0.1:8080.
#include <memory>
#include <optional>
#include <string>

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

// Writes the server's output lines and its end to the log until the channel closes.
void llama_server_log_reader(std::shared_ptr<host::ProcessEvents> events);

}  // namespace llama_launch
