#include "common/log.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace common {
namespace {

constexpr const char* kPattern = "[%Y-%m-%d][%H:%M:%S][%n][%l] %v";

struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_pattern(kPattern);
    sinks.push_back(out);
  }
  void refresh_locked() {
    for (auto& [name, lg] : loggers) lg->sinks() = sinks;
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
  auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  lg->set_level(spdlog::level::info);
  lg->flush_on(spdlog::level::info);
  r.loggers.emplace(std::string(target), lg);
  return lg;
}

std::expected<void, std::string> init_file_logging(const std::filesystem::path& log_dir,
                                                   std::string_view file_name) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return std::unexpected(ec.message());
  try {
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>((log_dir / file_name).string());
    file->set_pattern(kPattern);
    add_log_sink(file);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.push_back(std::move(sink));
  r.refresh_locked();
}

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.sinks, sink);
  r.refresh_locked();
}

}  // namespace common
