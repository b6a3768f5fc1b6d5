#include "llama_launch/llama_server_launch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/debug_quote.hpp"
#include "common/guarded.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "llama_launch/server_setup.hpp"
#include "settings/app_settings.hpp"

namespace llama_launch {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> app_log() { return common::logger("app_lib"); }

// The model must be a file directly in the models folder: a name with a folder part or
// naming anything but a regular file starts nothing.
std::optional<fs::path> model_file(const fs::path& models_dir, const std::string& name) {
  const fs::path relative(name);
  if (name.empty() || name == "." || name == ".." || relative.has_parent_path() || relative.is_absolute())
    return std::nullopt;
  const fs::path path = models_dir / relative;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t start = pos;
    if (common::next_code_point(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
  }
  return out;
}

std::string optional_debug(const std::optional<int>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

void log_spawn_failure(host::App& app, const host::LaunchError& error) {
  auto log = app_log();
  log->error("✗ Failed to spawn llama-server sidecar: {}", error.message);
  log->error("Error details: {}", error.debug());
  log->warn("The sidecar may not be available in development mode.");
  log->warn("The app will continue, but LLM features will not work until the server is started manually.");
  auto data_dir = app.paths().app_data_dir();
  log->info("App data dir: {}", data_dir ? common::debug_quote(*data_dir) : common::debug_quote(data_dir.error()));
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  log->info("Current working directory: {}", ec ? std::string("None") : "Some(" + common::debug_quote(cwd) + ")");
}

// The launch once the settings have been read (the "Checking" line is already out).
common::Status launch_for_model(host::App& app, const std::optional<std::string>& active_model) {
  auto log = app_log();
  if (!active_model) {
    log->info("LLM processing disabled (no active model set)");
    log->info("{}", kNoLlmModelHint);
    return {};
  }
  const std::string& name = *active_model;
  log->info("✓ LLM enabled: {}", name);

  auto config_dir = app.paths().config_dir();
  if (!config_dir) return common::fail("Failed to get data directory");
  auto model_path = model_file(*config_dir / "scrivlet" / "models", name);
  if (!model_path) {
    log->warn("✗ Active LLM model '{}' not found, llama-server not started", name);
    log->info("Please download the model from Settings → AI Models");
    return {};
  }
  log->info("✓ Found active LLM model at {}", common::debug_quote(*model_path));

  auto launcher = app.services().get<host::Launcher>();
  auto command = launcher ? launcher->sidecar("llama-server")
                          : std::unexpected(host::LaunchError{"no companion-process launcher", 0});
  if (!command) {
    log->error("✗ Failed to create llama-server sidecar command: {}", command.error().message);
    return {};
  }
  log->info("✓ llama-server sidecar command created");
  if (auto found = find_llama_server(command->program)) {
    command->program = found->path;
    log->info("✓ Using llama-server {}: {}", found->where, common::debug_quote(found->path));
  }
  // The issue of a held port is the other program's, not a crash of ours: say so plainly
  // instead of a server that fails to bind while requests reach the other program.
  if (loopback_port_in_use(8080)) {
    log->error("✗ Port 8080 on 127.0.0.1 is in use by another program: llama-server not started");
    log->warn("⚠️ Language-model requests go to that program; quit it and restart Scrivlet to use the model");
    return {};
  }
  for (auto& [name, value] : llama_server_environment(std::max(1u, std::thread::hardware_concurrency()))) {
    if (std::getenv(name.c_str())) continue;  // the user's own setting wins
    if (name == "LLAMA_ARG_THREADS") log->info("llama-server runs on {} threads", value);
    command->env.emplace_back(name, value);
  }
  command->args = {"--model", model_path->string(), "--host",         "127.0.0.1", "--port",
                   "8080",    "--ctx-size",         "8192",           "--n-gpu-layers", "99"};
  auto spawned = launcher->spawn(*command);
  if (!spawned) {
    log_spawn_failure(app, spawned.error());
    return {};
  }
  log->info("✓ llama-server sidecar spawned successfully");
  std::thread(llama_server_log_reader, spawned->events).detach();
  return {};
}

}  // namespace

common::Status launch_llama_server(host::App& app) {
  app_log()->info("🔵 Checking LLM settings...");
  std::optional<std::string> active;
  if (auto settings = app.services().get<common::Guarded<settings::AppSettings>>()) {
    if (auto locked = settings->lock()) {
      if (auto model = (*locked)->get_active_llm_model()) active = *model;
    }
  }
  return launch_for_model(app, active);
}

common::Status launch_llama_server(host::App& app, const std::optional<std::string>& active_model) {
  app_log()->info("🔵 Checking LLM settings...");
  return launch_for_model(app, active_model);
}

void llama_server_log_reader(std::shared_ptr<host::ProcessEvents> events) {
  auto log = app_log();
  while (auto event = events->receive()) {
    switch (event->kind) {
      case host::ProcessEvent::Kind::stdout_line:
      case host::ProcessEvent::Kind::stderr_line: {
        const std::string text = lossy_utf8(event->text);
        const std::string_view line = common::trim(text);
        if (line.empty()) break;
        if (event->kind == host::ProcessEvent::Kind::stdout_line) {
          log->info("[llama-server] {}", line);
        } else {
          log->warn("[llama-server] {}", line);
        }
        break;
      }
      case host::ProcessEvent::Kind::error:
        log->error("[llama-server] Error: {}", event->text);
        break;
      case host::ProcessEvent::Kind::terminated:
        log->info("[llama-server] Terminated with payload: TerminatedPayload {{ code: {}, signal: {} }}",
                  optional_debug(event->code), optional_debug(event->signal));
        return;
    }
  }
}

}  // namespace llama_launch
