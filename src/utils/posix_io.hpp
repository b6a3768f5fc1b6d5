#pragma once
// Small wrappers over the system calls our file code shares.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace utils {

// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int err);

// True when anything exists at the path; a symbolic link counts by what it points to.
bool entry_exists(const std::filesystem::path& path);

// Writes all of `bytes` to the descriptor, retrying short writes and interruptions.
common::Status write_all(int fd, std::string_view bytes);

}  // namespace utils
