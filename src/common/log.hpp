#pragma once
// One logger per target (the module path a line belongs to, e.g. "app_lib::db"), all
// writing to the same sinks: standard output and, once configured, the log file. Control
// characters in a line are escaped and an overlong line is cut before any sink sees it.
// Targets are fixed names of the log: "app_lib::" stands for the program, the rest for a folder
// of src/ and a file in it ("app_lib::system::tray" is src/system/tray.cpp).
#include <spdlog/spdlog.h>

#include "common/fmt_instances.hpp"

#include <cstddef>
#include <filesystem>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace common {

// The logger for a target; created on first use with the current sinks and level info.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// The log file rotates: past `max_bytes` it becomes "<name>.1.<ext>" (the older ones move
// up one), and only `old_files` of those are kept. Each target may write `info_bytes_per_minute`
// of lines below warnings to the file (0: no limit) and 50 warnings and 50 errors a minute; what
// a flood holds back is counted in one line.
struct FileLogLimits {
  std::size_t max_bytes = 5 * 1024 * 1024;
  std::size_t old_files = 3;
  std::size_t info_bytes_per_minute = 256 * 1024;
};

// Adds the log file sink (folder created when missing) to every logger, present and future.
// Returns the host's error text on failure.
std::expected<void, std::string> init_file_logging(const std::filesystem::path& log_dir, std::string_view file_name,
                                                   FileLogLimits limits = {});

// Extra sink for tests that assert on log lines.
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace common
