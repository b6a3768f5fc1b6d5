#pragma once
// One logger per target (the module path a line belongs to, e.g. "app_lib::db"), all
// writing to the same sinks: standard output and, once configured, the log file.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace common {

// The logger for a target; created on first use with the current sinks and level info.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Adds the log file sink (folder created when missing) to every logger, present and future.
// Returns the host's error text on failure.
std::expected<void, std::string> init_file_logging(const std::filesystem::path& log_dir,
                                                   std::string_view file_name);

// Extra sink for tests that assert on log lines.
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace common
