/*
 * Wraps a few POSIX calls so that callers get a bool, a descriptor or a Status.
 */
#include "utils/posix_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace utils {

std::string system_error_text(int err) { return std::generic_category().message(err); }

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int create_fresh_file(const std::filesystem::path& path, mode_t mode) {
  // ENOENT means there was nothing to remove, which is fine; any other failure leaves errno for
  // the caller.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

common::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(system_error_text(errno));
    }
    // A short write is no error: after 4096 of 10000 bytes, the loop goes on with the remaining
    // 5904.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace utils
