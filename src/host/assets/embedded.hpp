#pragma once
// Data written by the build (tools/embed, "assets" mode) into asset_table_data.cpp.
#include <cstddef>
#include <span>
#include <string_view>

namespace host::assets::embedded {

struct Entry {
  std::string_view key;     // "/index.html"
  std::string_view brotli;  // the file as one Brotli stream
  std::size_t size;         // decompressed size
  std::span<const std::string_view> script_hashes;  // one per script element of an HTML page
};

extern const std::span<const Entry> kEntries;  // sorted by key
extern const std::span<const std::string_view> kSharedScriptHashes;  // one per .js file
extern const std::string_view kBaseContentSecurityPolicy;

}  // namespace host::assets::embedded
