#pragma once
// The texts of the captured log lines of one level and target, in order.
#include <string>
#include <vector>

#include "../../../support/log_capture.hpp"

namespace test_support {

inline std::vector<std::string> texts(testing_support::LogCapture& logs, spdlog::level::level_enum level,
                                      const std::string& target) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines())
    if (line.level == level && line.target == target) out.push_back(line.text);
  return out;
}

}  // namespace test_support
