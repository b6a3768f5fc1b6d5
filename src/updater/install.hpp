#pragma once
// Replaces a program file without ever leaving a half-written one: the new bytes go to a
// temporary file in the same folder, which is synced, given the old file's permissions and
// renamed over it in one step. Dropped without commit(), the temporary file is removed.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.hpp"

namespace updater {

class StagedFile {
 public:
  static common::Result<StagedFile> create_beside(const std::filesystem::path& target);
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;

  common::Status write(std::span<const uint8_t> bytes);
  // Syncs, sets the target's permission bits (0755 for a new file) and renames over the target.
  common::Status commit();

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

  std::filesystem::path target_, temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// Removes the temporaries of updates a kill cut short (".<name>.update-XXXXXX" beside `target`);
// returns how many went.
size_t remove_stale_staged_files(const std::filesystem::path& target);

// The running program's own file.
common::Result<std::filesystem::path> current_executable();

}  // namespace updater
