#pragma once
// Unpacks a ZIP archive (stored, deflate, bzip2 and zstd entries) into a folder, keeping
// every entry inside it: absolute names, ".." components, links, special files and
// encrypted entries are refused, permission bits are masked to rwxr-xr-x, and the total of
// unpacked bytes is capped.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace models {

inline constexpr uint64_t kMaxUnpackedBytes = 8ull << 30;  // 8 GiB

enum class ZipError { open, read_archive, extract };

struct ZipFailure {
  ZipError kind;
  std::string cause;  // libarchive's or the system's text, for the log
};

std::expected<void, ZipFailure> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& into,
                                            uint64_t max_unpacked_bytes = kMaxUnpackedBytes);

}  // namespace models
