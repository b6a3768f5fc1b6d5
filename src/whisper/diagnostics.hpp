// Diagnostic messages of the engine. By default warnings and errors go to standard error; the
// program may route them elsewhere.
#pragma once

#include <functional>
#include <string_view>

namespace whisper {

enum class LogLevel { Debug, Info, Warn, Error };

using LogHandler = std::function<void(LogLevel, std::string_view)>;

// Replaces the handler (an empty one restores the default).
void set_log_handler(LogHandler handler);
void log_message(LogLevel level, std::string_view message);

}  // namespace whisper
