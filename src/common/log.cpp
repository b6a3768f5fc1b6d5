#include "common/log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <mutex>

#include "common/debug_quote.hpp"

namespace common {
namespace {

constexpr const char* kPattern = "[%Y-%m-%d][%H:%M:%S][%n][%l] %v";

// Every line passes here on its way to the real sinks. Lines carry values from outside (page
// arguments, file names, a server's output): none may start a line of its own or make one of
// megabytes.
class SafeLines : public spdlog::sinks::dist_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string safe = log_safe(payload);
    if (safe == payload) return dist_sink::sink_it_(msg);
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(safe.data(), safe.size());
    dist_sink::sink_it_(copy);
  }
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<SafeLines> lines = std::make_shared<SafeLines>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_pattern(kPattern);
    lines->add_sink(out);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers are used until exit
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(target), r.lines);
  lg->set_level(spdlog::level::info);
  lg->flush_on(spdlog::level::info);
  r.loggers.emplace(std::string(target), lg);
  return lg;
}

std::expected<void, std::string> init_file_logging(const std::filesystem::path& log_dir, std::string_view file_name,
                                                   FileLogLimits limits) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return std::unexpected(ec.message());
  try {
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((log_dir / file_name).string(),
                                                                       limits.max_bytes, limits.old_files);
    file->set_pattern(kPattern);
    add_log_sink(file);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().lines->add_sink(std::move(sink)); }

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().lines->remove_sink(sink); }

}  // namespace common
