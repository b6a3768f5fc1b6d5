/*
 * Turns raw bytes into C++ literal text and moves whole files in and out in binary mode. The
 * writer first calls the reader to compare the old content, then goes through a sibling temporary
 * file. Failures come back as message strings in the expected result, so callers must check it.
 */
#include "cpp_source.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace embed {

std::string cpp_string_literal(std::string_view bytes) {
  constexpr std::size_t kLineBytes = 96;
  std::string out;
  out.reserve(bytes.size() * 3 + 16);
  out += '"';
  std::size_t line = 0;
  for (unsigned char c : bytes) {
    // Counts input bytes, not escaped characters, and breaks only when another byte follows: 96
    // bytes stay on one line, 97 make two adjacent literals that the compiler joins.
    if (line >= kLineBytes) {
      out += "\"\n\"";
      line = 0;
    }
    // Three-digit octal escapes cannot swallow a following digit; '?' is escaped against trigraphs.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '?') {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
    ++line;
  }
  out += '"';
  return out;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path.string()));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return std::move(buffer).str();
}

std::expected<void, std::string> write_if_changed(const std::filesystem::path& path, std::string_view content) {
  if (auto old = read_file(path); old && *old == content) return {};
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes buffered data, so a late write error shows in the check below, before the
    // rename replaces the old file.
    out.close();
    if (!out) return std::unexpected(fmt::format("cannot write {}", tmp.string()));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return std::unexpected(fmt::format("cannot write {}: {}", path.string(), ec.message()));
  return {};
}

}  // namespace embed
