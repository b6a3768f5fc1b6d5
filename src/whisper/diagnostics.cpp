/*
 * One mutex covers both replacing the handler and running it, so messages from several threads
 * come out one at a time.
 */
#include "whisper/diagnostics.hpp"

#include <cstdio>
#include <mutex>

namespace whisper {
namespace {
std::mutex g_mutex;
LogHandler g_handler;
}  // namespace

void set_log_handler(LogHandler handler) {
  std::lock_guard lock(g_mutex);
  g_handler = std::move(handler);
}

void log_message(LogLevel level, std::string_view message) {
  std::lock_guard lock(g_mutex);
  if (g_handler) {
    // The lock is still held here, so a handler must not log or replace itself.
    g_handler(level, message);
    return;
  }
  if (level == LogLevel::Warn || level == LogLevel::Error)
    std::fprintf(stderr, "whisper: %.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace whisper
