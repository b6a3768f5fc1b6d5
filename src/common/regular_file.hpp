#pragma once
// Opening a file in a folder that others may also write to (the log folder, the transcripts
// folder): a link planted at the name must not send us elsewhere, and a FIFO must not stall us.
#include <fcntl.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace common {

// Opens `path` (relative to the folder `dir_fd`, or the working folder) never through a link and
// without blocking, and only when it is a regular file. `flags` adds the access mode and creation
// flags to those. Returns the descriptor, or the system's error text ("not a regular file").
std::expected<int, std::string> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0644,
                                                  int dir_fd = AT_FDCWD);

}  // namespace common
