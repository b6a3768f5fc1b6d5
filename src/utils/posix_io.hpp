#pragma once
// Small wrappers over the system calls our file code shares.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace utils {

// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int err);

// True when anything exists at the path; a symbolic link counts by what it points to.
bool entry_exists(const std::filesystem::path& path);

// Creates `path` afresh for writing and returns its descriptor, or -1 with errno set. Whatever has
// the name (a leftover, or a link planted to have us write elsewhere) is removed first, and the file
// is created exclusively, so a link put back in between makes the creation fail, never be followed.
int create_fresh_file(const std::filesystem::path& path, mode_t mode = 0644);

// Writes all of `bytes` to the descriptor, retrying short writes and interruptions.
common::Status write_all(int fd, std::string_view bytes);

}  // namespace utils
