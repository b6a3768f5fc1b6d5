/*
 * Adds a spdlog sink on construction and takes it out on destruction, so the object's scope bounds
 * what is captured. Threads that log append to the sink's list, while the queries search a copy of
 * it.
 */
#pragma once
// Collects the log lines written while it lives, as "target|level|message".
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace scrivlet_test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { common::add_log_sink(sink_); }
  // Removal passes the same shared pointer that was added, which is why the object keeps it and
  // cannot be copied.
  ~LogCapture() { common::remove_log_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  bool contains(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // True when some line contains `fragment`.
  bool mentions(const std::string& fragment) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const auto& l) { return l.find(fragment) != std::string::npos; });
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // Separate from the mutex that base_sink holds around sink_it_, so lines() can lock it from
    // outside the sink.
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // The views are built from pointer and length because spdlog's string views need not end in
      // a null. The level is spelled out, as in "name|info|text".
      std::string line = fmt::format("{}|{}|{}", std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                     std::string_view(spdlog::level::to_string_view(msg.level).data(),
                                                      spdlog::level::to_string_view(msg.level).size()),
                                     std::string_view(msg.payload.data(), msg.payload.size()));
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::move(line));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace scrivlet_test
