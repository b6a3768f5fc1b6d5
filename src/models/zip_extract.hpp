#pragma once
// Unpacks a ZIP archive (stored, deflate, bzip2 and zstd entries) into a folder, keeping
// every entry inside it: absolute names, ".." components, links, special files and
// encrypted entries are refused, permission bits are masked to rwxr-xr-x, and the total of
// unpacked bytes and the number of entries are capped.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace models {

inline constexpr uint64_t kMaxUnpackedBytes = 8ull << 30;  // 8 GiB
// An encoder folder holds a handful of files; hundreds of thousands of empty entries would
// take minutes to create and still count as an encoder.
inline constexpr uint64_t kMaxEntries = 1000;

enum class ZipError { open, read_archive, extract };

struct ZipFailure {
  ZipError kind;
  std::string cause;  // libarchive's or the system's text, for the log
};

std::expected<void, ZipFailure> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& into,
                                            uint64_t max_unpacked_bytes = kMaxUnpackedBytes,
                                            uint64_t max_entries = kMaxEntries);

}  // namespace models
