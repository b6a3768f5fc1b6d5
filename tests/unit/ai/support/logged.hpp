#pragma once
// Checks on captured log lines by target, level and text.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>

#include "../../../support/log_capture.hpp"

namespace scrivlet_test {

using testing_support::LogCapture;

inline bool logged(LogCapture& logs, std::string_view target, spdlog::level::level_enum level, std::string_view text) {
  auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const auto& l) { return l.target == target && l.level == level && l.text == text; });
}

// True when some line's text contains `fragment`.
inline bool mentioned(LogCapture& logs, std::string_view fragment) {
  auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const auto& l) { return l.text.find(fragment) != std::string::npos; });
}

}  // namespace scrivlet_test
