/*
 * Swaps in a new program file through a StagedFile, which owns both an open descriptor and a
 * temporary name on disk. The order is create_beside(), write() as often as needed, then commit()
 * once, which closes the descriptor. The members fd_ and committed_ record what is still to be
 * released, and the destructor and the move constructor go by them. remove_stale_staged_files()
 * finds leftovers through the same name prefix that create_beside() uses.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/debug_quote.hpp"
#include "common/executable.hpp"
#include "utils/file_utils.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to be called straight after the system call that failed.
std::string os_error(std::string_view action, const fs::path& path) {
  return fmt::format("{} {}: {}", action, common::debug_quote(path), std::strerror(errno));
}

std::string staged_prefix(const fs::path& target) { return fmt::format(".{}.update-", target.filename().string()); }

// A bare file name has an empty parent path, which stands for the working directory.
fs::path folder_of(const fs::path& target) { return target.parent_path().empty() ? fs::path(".") : target.parent_path(); }

}  // namespace

size_t remove_stale_staged_files(const fs::path& target) {
  const std::string prefix = staged_prefix(target);
  return utils::sweep_leftovers(folder_of(target), [&](std::string_view name) { return utils::is_temp_name(name, prefix); });
}

common::Result<StagedFile> StagedFile::create_beside(const fs::path& target) {
  const fs::path folder = folder_of(target);
  // The target's own folder keeps both files on one filesystem, as rename() cannot cross to
  // another. mkostemp() writes the final name over the X's in this buffer.
  std::string pattern = (folder / (staged_prefix(target) + "XXXXXX")).string();
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return common::fail(os_error("cannot create the update file in", folder));
  return StagedFile(target, fs::path(pattern), fd);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_), committed_(other.committed_) {
  other.fd_ = -1;
  other.committed_ = true;  // nothing left for the moved-from object to clean up
}

// Also cleans up after a commit() that failed at or before the rename, since committed_ is still
// false then.
StagedFile::~StagedFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_) unlink(temp_.c_str());
}

common::Status StagedFile::write(std::span<const uint8_t> bytes) {
  // write() may accept just part of the bytes; the remainder goes round again, and so does a call
  // interrupted by a signal.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(os_error("cannot write", temp_));
    bytes = bytes.subspan(size_t(n));
  }
  return {};
}

common::Status StagedFile::commit() {
  struct stat old {};
  // mkostemp() creates the file without execute permission, so the mode must be set before the
  // swap. The mask leaves out the set-user-id, set-group-id and sticky bits.
  const mode_t mode = stat(target_.c_str(), &old) == 0 ? (old.st_mode & 0777) : 0755;
  if (fchmod(fd_, mode) != 0) return common::fail(os_error("cannot set the permissions of", temp_));
  // The contents must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  if (fsync(fd_) != 0) return common::fail(os_error("cannot sync", temp_));
  // The member is cleared first so that the destructor does not close the same number again, even
  // when close() reports an error.
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return common::fail(os_error("cannot close", temp_));
  if (rename(temp_.c_str(), target_.c_str()) != 0) return common::fail(os_error("cannot replace", target_));
  committed_ = true;
  // The rename itself must survive a crash too.
  const fs::path folder = folder_of(target_);
  // The new file is already in place here, so a failure to open or sync the folder is not
  // reported.
  if (int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

common::Result<fs::path> current_executable() {
  // After an earlier update the running file was renamed over; its path is still the place to install.
  auto exe = common::running_executable();
  if (!exe) return common::fail(fmt::format("cannot find the running program: {}", exe.error().message()));
  return std::move(*exe);
}

}  // namespace updater
