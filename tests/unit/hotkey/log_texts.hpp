#pragma once
#include "tests/support/log_capture.hpp"

namespace testing_support {
// The texts of the captured lines of one level and target, in order.
inline std::vector<std::string> texts(LogCapture& logs, spdlog::level::level_enum level, const std::string& target) {
  std::vector<std::string> out;
  for (auto& line : logs.lines())
    if (line.level == level && line.target == target) out.push_back(line.text);
  return out;
}
}  // namespace testing_support
