/*
 * Opens first and checks the descriptor afterwards, so the file judged is the very one returned,
 * whatever happens to its name meanwhile.
 */
#include "common/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace common {

std::expected<int, std::string> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode,
                                                  int dir_fd) {
  // With O_NONBLOCK, opening a FIFO for reading returns at once instead of waiting for a writer.
  const int fd = ::openat(dir_fd, path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    const bool regular = S_ISREG(st.st_mode);
    ::close(fd);
    return std::unexpected(regular ? std::generic_category().message(err) : std::string("not a regular file"));
  }
  return fd;
}

}  // namespace common
