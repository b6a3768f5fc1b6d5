/*
 * Starts llama-server for the active model and follows it until it ends. Both public launch
 * functions lead to launch_for_model, which first binds the registered client to a new OwnServer
 * and key, then checks the model file, command, port and key in turn before it spawns the process.
 * Two detached threads take over from there: one passes the server's lines through redact_key and
 * classify_server_line to the log, the other polls until the server answers and then warms the
 * prompt. They share the OwnServer, which hears of the start from the launch and of the end from
 * the log reader.
 */
#include "llama_launch/llama_server_launch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ai/llama.hpp"
#include "common/debug_quote.hpp"
#include "common/guarded.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host/notifier.hpp"
#include "llama_launch/own_server.hpp"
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
  // "sub/a.gguf" and "../a.gguf" have a parent path and are refused by that test; "." and ".."
  // have none, so they are named separately.
  if (name.empty() || name == "." || name == ".." || relative.has_parent_path() || relative.is_absolute())
    return std::nullopt;
  const fs::path path = models_dir / relative;
  std::error_code ec;
  // With the error code, a missing file or an unreadable folder gives false instead of an
  // exception. Symbolic links are followed, so a link to a regular file counts as the model.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t start = pos;
    // The loop relies on next_code_point moving pos forward on a malformed sequence too; without
    // that it would never end. Each failed call leaves one replacement character, and valid
    // sequences are copied byte for byte.
    if (common::next_code_point(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
  }
  return out;
}

// Exit code 1 gives "Some(1)", an absent one "None".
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
  // The working directory may have been deleted; the error code keeps that from throwing in the
  // middle of a failure report.
  auto cwd = fs::current_path(ec);
  log->info("Current working directory: {}", ec ? std::string("None") : "Some(" + common::debug_quote(cwd) + ")");
}

// Said once when another program is found on the server's port.
void report_foreign_listener(const std::shared_ptr<host::Notifier>& notifier) {
  app_log()->error("✗ Another program listens on 127.0.0.1:8080, the language-model server's port: nothing is sent "
                   "to it, dictations are pasted without language-model clean-up");
  if (notifier)
    notifier->notify({"Language model not used",
                      "Another program listens on 127.0.0.1:8080, the port of Scrivlet's language-model server. "
                      "Scrivlet sends it nothing: dictations are pasted as transcribed. Quit that program and "
                      "restart Scrivlet to use the language model.",
                      host::Notice::Urgency::normal});
}

// The client talks only to the server started here, with its key: set on the registered
// processor before anything can be started, so no request ever goes out unchecked.
std::shared_ptr<OwnServer> guard_client(host::App& app, const std::string& api_key) {
  // The notifier is fetched now and held by the callback, which therefore needs no `app` when it
  // runs later. It may be null, and then the report goes to the log alone.
  auto own = std::make_shared<OwnServer>(kLlamaServerPort,
                                         [notifier = app.services().get<host::Notifier>()] { report_foreign_listener(notifier); });
  if (auto shared = app.services().get<common::Guarded<ai::LlamaProcessor>>()) {
    if (auto processor = shared->lock()) (*processor)->server_access = OwnServer::policy(own, api_key);
  }
  return own;
}

// Once the server answers, its clean-up prompt's fixed part is evaluated, so the first dictation
// does not wait for it. Gives up when the server ends or never gets ready.
void warm_when_ready(host::App& app, std::shared_ptr<OwnServer> own, std::string model) {
  auto shared = app.services().get<common::Guarded<ai::LlamaProcessor>>();
  if (!shared) return;
  auto processor = ai::working_processor(*shared, std::move(model));
  if (!processor) return;
  // The detached thread outlives this call, so it owns its processor and a share of `own` and
  // refers to nothing on this stack.
  std::thread([processor = std::move(*processor), own = std::move(own)] {
    using namespace std::chrono_literals;
    const auto give_up = std::chrono::steady_clock::now() + kWarmWaitLimit;
    while (own->running() && !processor.is_server_ready()) {
      // Checked between polls, so the wait can exceed the limit by one readiness probe and one
      // sleep. The steady clock keeps a change of the system time from shortening or stretching
      // it.
      if (std::chrono::steady_clock::now() > give_up) return;
      std::this_thread::sleep_for(250ms);
    }
    // The loop also ends when the server has died, and then there is nothing to warm.
    if (!own->running()) return;
    // Taken after the wait, so the logged time covers the prompt alone and not the loading of the
    // model.
    const auto started = std::chrono::steady_clock::now();
    if (auto warmed = processor.warm_prompt("remove_disfluencies"); !warmed) {
      app_log()->warn("Could not prepare the clean-up prompt: {}", warmed.error());
      return;
    }
    app_log()->info("✓ Clean-up prompt prepared in {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              std::chrono::steady_clock::now() - started).count());
  }).detach();
}

// The launch once the settings have been read (the "Checking" line is already out).
common::Status launch_for_model(host::App& app, const std::optional<std::string>& active_model) {
  auto log = app_log();
  const std::string api_key = new_api_key();
  // Comes before the first early return, so the client has its policy even when no model is active
  // or a later check stops the launch.
  auto own = guard_client(app, api_key);
  if (!active_model) {
    log->info("LLM processing disabled (no active model set)");
    log->info("{}", kNoLlmModelHint);
    return {};
  }
  const std::string& name = *active_model;
  log->info("✓ LLM enabled: {}", name);

  auto config_dir = app.paths().config_dir();
  // The one failure returned to the caller. The later steps log theirs and return success, so
  // start-up goes on without the server.
  if (!config_dir) return common::fail("Failed to get data directory");
  auto model_path = model_file(*config_dir / "scrivlet" / "models", name);
  if (!model_path) {
    log->warn("✗ Active LLM model '{}' not found, llama-server not started", name);
    log->info("Put the model file {} in {}, or make another model active with the set_active_llm_model command",
              common::debug_quote(name), common::debug_quote(*config_dir / "scrivlet" / "models"));
    return {};
  }
  log->info("✓ Found active LLM model at {}", common::debug_quote(*model_path));

  auto launcher = app.services().get<host::Launcher>();
  // A missing launcher is turned into the same kind of error as a failed sidecar lookup, so one
  // branch handles both. Past that branch `launcher` is known not to be null, which the spawn
  // below relies on.
  auto command = launcher ? launcher->sidecar("llama-server")
                          : std::unexpected(host::LaunchError{"no companion-process launcher", 0});
  if (!command) {
    log->error("✗ Failed to create llama-server sidecar command: {}", command.error().message);
    return {};
  }
  log->info("✓ llama-server sidecar command created");
  // Only the program path is replaced; when nothing is found, the sidecar's own path stays.
  if (auto found = find_llama_server(command->program)) {
    command->program = found->path;
    log->info("✓ Using llama-server {}: {}", found->where, common::debug_quote(found->path));
  }
  // The issue of a held port is the other program's, not a crash of ours: say so plainly
  // instead of a server that fails to bind while requests reach the other program.
  if (loopback_port_in_use(kLlamaServerPort)) {
    log->error("✗ Port 8080 on 127.0.0.1 is in use by another program: llama-server not started");
    log->warn("⚠️ Nothing is sent to that program: dictations are pasted without language-model clean-up; quit it "
              "and restart Scrivlet to use the model");
    return {};
  }
  // new_api_key reports missing randomness as an empty string. It is tested this late so that an
  // absent model or a held port is reported first.
  if (api_key.empty()) {
    log->error("✗ No random key for llama-server (the system gave no randomness): llama-server not started");
    return {};
  }
  // hardware_concurrency may return 0 when the count is unknown; max makes that 1.
  for (auto& [name, value] : llama_server_environment(std::max(1u, std::thread::hardware_concurrency()))) {
    // A variable set to an empty text counts as set too, since getenv returns null only for an
    // absent one. Skipping here also skips the thread message, which thus appears only for a value
    // chosen by this code.
    if (std::getenv(name.c_str())) continue;  // the user's own setting wins
    if (name == "LLAMA_ARG_THREADS") log->info("llama-server runs on {} threads", value);
    command->env.emplace_back(name, value);
  }
  // Added without the test above: the server must get the key the client's policy already holds,
  // whatever the user's environment says. The environment also keeps the key out of the argument
  // list, which process listings show.
  for (auto& variable : llama_server_access_environment(api_key)) command->env.push_back(std::move(variable));
  // Host and port are written out here, while guard_client and the port check use
  // kLlamaServerPort: change them together, or the check would look at a port the server does not
  // use.
  command->args = {"--model", model_path->string(), "--host",         "127.0.0.1", "--port",
                   "8080",    "--ctx-size",         "8192",           "--n-gpu-layers", "99"};
  auto spawned = launcher->spawn(*command);
  if (!spawned) {
    log_spawn_failure(app, spawned.error());
    return {};
  }
  log->info("✓ llama-server sidecar spawned successfully");
  // Must come before both threads start: the log reader may report the end at once, and the
  // warm-up gives up as soon as running() is false.
  own->started(spawned->pid);
  // Everything is captured by value because the reader goes on after this function has returned.
  std::thread([events = spawned->events, own, api_key] { llama_server_log_reader(events, own, api_key); }).detach();
  warm_when_ready(app, own, name);
  return {};
}

}  // namespace

common::Status launch_llama_server(host::App& app) {
  app_log()->info("🔵 Checking LLM settings...");
  std::optional<std::string> active;
  // Missing settings, a lock that is not obtained and a failed read all leave `active` empty. The
  // lock is released before the launch, which can take a while.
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

// The returned text is a view into `line`, so the caller must keep that buffer alive while using
// it.
ServerLine classify_server_line(std::string_view line, spdlog::level::level_enum previous) {
  // "[timestamp ]<marker> message", the timestamp as minutes.seconds.ms.us.
  std::string_view rest = line;
  const size_t space = rest.find(' ');
  if (space != std::string_view::npos && space > 0 &&
      std::ranges::all_of(rest.substr(0, space), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
      std::ranges::count(rest.substr(0, space), '.') == 3)
    rest = rest.substr(space + 1);
  if (rest.size() >= 2 && rest[1] == ' ') {
    switch (rest[0]) {
      case 'I': return {spdlog::level::info, common::trim(rest.substr(2))};
      case 'W': return {spdlog::level::warn, common::trim(rest.substr(2))};
      case 'E': return {spdlog::level::err, common::trim(rest.substr(2))};
      case 'D': return {spdlog::level::debug, common::trim(rest.substr(2))};
      default: break;
    }
  }
  // Unmarked: a message's later lines (its level goes on), or the few lines the server writes
  // before its log is set up, which name their level in words.
  if (line.starts_with("error") || line.starts_with("ERROR")) return {spdlog::level::err, line};
  if (line.starts_with("warning") || line.starts_with("WARNING")) return {spdlog::level::warn, line};
  // Unmarked lines return `line` and not `rest`, so a leading timestamp stays in their text.
  return {previous, line};
}

std::string redact_key(std::string line, const std::string& api_key) {
  // An empty key would be found at position 0 again and again, and the loop would never end.
  if (!api_key.empty()) {
    // Each search starts again at the front, so every occurrence goes. This ends only because the
    // key does not occur inside the replacement "(key)".
    for (size_t at; (at = line.find(api_key)) != std::string::npos;) line.replace(at, api_key.size(), "(key)");
  }
  // At trace verbosity the server names the key's last characters.
  if (const size_t at = line.find("api_keys: "); at != std::string::npos) line = line.substr(0, at) + "api_keys: (hidden)";
  return line;
}

void llama_server_log_reader(std::shared_ptr<host::ProcessEvents> events, std::shared_ptr<OwnServer> own,
                             std::string api_key) {
  auto log = app_log();
  // A message's later lines come on its own stream: each stream keeps its level.
  auto out_level = spdlog::level::info, err_level = spdlog::level::info;
  while (auto event = events->receive()) {
    switch (event->kind) {
      case host::ProcessEvent::Kind::stdout_line:
      case host::ProcessEvent::Kind::stderr_line: {
        // Redacted before anything can be logged. `text` owns the bytes that `trimmed` and
        // `line.text` point into, so it must live until the log call.
        const std::string text = redact_key(lossy_utf8(event->text), api_key);
        const std::string_view trimmed = common::trim(text);
        // Leaves the switch, not the loop: a blank line is skipped and its stream's level stays as
        // it was.
        if (trimmed.empty()) break;
        auto& level = event->kind == host::ProcessEvent::Kind::stdout_line ? out_level : err_level;
        const ServerLine line = classify_server_line(trimmed, level);
        // Stored for the next line: after an "E" line on stderr, unmarked stderr lines are logged
        // as errors too, while stdout keeps its own level.
        level = line.level;
        if (!line.text.empty()) log->log(line.level, "[llama-server] {}", line.text);
        break;
      }
      // Does not end the reading: output and the final termination event may still follow.
      case host::ProcessEvent::Kind::error:
        log->error("[llama-server] Error: {}", event->text);
        break;
      case host::ProcessEvent::Kind::terminated: {
        // Told before the end is logged, so the warm-up thread, which polls running(), can stop
        // waiting.
        if (own) own->ended();
        log->info("[llama-server] Terminated with payload: TerminatedPayload {{ code: {}, signal: {} }}",
                  optional_debug(event->code), optional_debug(event->signal));
        // A signal is named ahead of an exit code when both are present.
        const std::string how = event->signal ? fmt::format("signal {}", *event->signal)
                                : event->code ? fmt::format("exit code {}", *event->code)
                                              : std::string("unknown cause");
        // SIGTERM is also how the program ends it when the program itself ends.
        const bool asked = event->signal == SIGTERM || event->code == 0;
        // SIGTERM or exit code 0 gives a warning, while signal 9 or code 1 gives an error. With
        // neither known it is an error as well, since an empty optional equals no number.
        log->log(asked ? spdlog::level::warn : spdlog::level::err,
                 "✗ llama-server ended ({}): language-model clean-up is off until Scrivlet restarts", how);
        // Ends the reader thread; nothing is read after the termination event.
        return;
      }
    }
  }
}

}  // namespace llama_launch
