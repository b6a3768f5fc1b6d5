/*
 * A sink added to the program's logging copies what it receives into a vector, and the queries
 * search a snapshot of it, so lines logged meanwhile do not disturb them.
 */
#pragma once
// Collects log lines written while it lives, for tests that check what was logged.
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace testing_support {

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    // The base class holds this mutex while it calls sink_it_, which therefore must not lock it
    // again.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message only views its name and text, so both are copied to outlive the call.
    lines_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                      std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) { common::add_log_sink(sink_); }
  ~LogCapture() { common::remove_log_sink(sink_); }
  std::vector<LogLine> lines() { return sink_->lines(); }
  // Lines whose text equals `text` exactly.
  size_t count(const std::string& text) {
    auto all = lines();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const LogLine& l) { return l.text == text; }));
  }
  // Not a substring search: after "model loaded" is logged, contains("model") is false.
  bool contains(const std::string& text) { return count(text) > 0; }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace testing_support
