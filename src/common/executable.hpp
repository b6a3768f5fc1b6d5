#pragma once
// Where the running program's file is.
#include <expected>
#include <filesystem>
#include <system_error>

namespace common {

// The running program's file, read from /proc/self/exe. Once an update has renamed a new file over
// it, the kernel marks the old one " (deleted)"; the path is still where the program lives, and is
// returned without the mark.
std::expected<std::filesystem::path, std::error_code> running_executable();

}  // namespace common
