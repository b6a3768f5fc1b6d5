#pragma once
// Folder helpers without state: listing the regular files of a folder and finding a free
// file name in one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace utils {

// Not empty, no "/" and no NUL, neither "." nor "..": safe to join to one of our folders.
bool is_plain_file_name(std::string_view name);

// True for `prefix` followed by the six letters or digits mkstemp puts in place of "XXXXXX".
bool is_temp_name(std::string_view name, std::string_view prefix);

// Removes the entries directly in `dir` whose names `ours` claims: leftovers of writes a kill cut
// short. A folder goes with its content; a link is removed, never followed. Returns how many went.
size_t sweep_leftovers(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours);

struct FileUtils {
  // Names of the regular files directly in `dir` (links not followed), valid UTF-8 only,
  // ending with `suffix` when given; in the folder's own order. A missing folder lists empty.
  static common::Result<std::vector<std::string>> list_files_in_dir(const std::filesystem::path& dir,
                                                                    std::optional<std::string_view> suffix = std::nullopt);

  // The wanted name when nothing exists under it in `dir`, else stem-1.ext, stem-2.ext, ...
  // Returns the name and `dir` joined with it. Reserves nothing: writers use write_unique_file.
  static common::Result<std::pair<std::string, std::filesystem::path>> generate_unique_filename(
      const std::filesystem::path& dir, std::string_view wanted);

  // Writes `bytes` to a new file under the free name generate_unique_filename picks. The file
  // is created exclusively and never through a symbolic link; when another writer takes the
  // name first, the next free name is used. Nothing half-written stays behind on failure.
  static common::Result<std::pair<std::string, std::filesystem::path>> write_unique_file(
      const std::filesystem::path& dir, std::string_view wanted, std::span<const uint8_t> bytes);
};

}  // namespace utils
