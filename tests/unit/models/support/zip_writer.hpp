#pragma once
// Builds ZIP archives in memory for tests: any compression method we read, any entry name,
// Unix modes (so folders, links and odd permission bits), and entries flagged as encrypted.
#include <cstdint>
#include <string>
#include <vector>

namespace test_zip {

enum Method : uint16_t { stored = 0, deflate = 8, bzip2 = 12, zstd = 93 };

struct Entry {
  std::string name;
  std::string data;          // uncompressed bytes (a link's target for a link entry)
  Method method = deflate;
  uint32_t unix_mode = 0100644;  // type and permission bits
  bool encrypted_flag = false;
};

inline Entry folder(std::string name) { return {std::move(name), "", stored, 040755, false}; }
inline Entry link(std::string name, std::string target) { return {std::move(name), std::move(target), stored, 0120777, false}; }

std::string make_zip(const std::vector<Entry>& entries);

}  // namespace test_zip
