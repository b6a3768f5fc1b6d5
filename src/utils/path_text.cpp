#include "utils/path_text.hpp"

#include <cstdint>

namespace utils {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `pos`, or 0 with `prefix` = bytes of the longest
// ill-formed start that still could have begun a character (at least 1).
size_t sequence_length(std::string_view s, size_t pos, size_t& prefix) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t lead = byte(pos);
  prefix = 1;
  if (lead < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) need = 2;
  else if (lead == 0xE0) need = 3, lo = 0xA0;
  else if (lead >= 0xE1 && lead <= 0xEC) need = 3;
  else if (lead == 0xED) need = 3, hi = 0x9F;
  else if (lead >= 0xEE && lead <= 0xEF) need = 3;
  else if (lead == 0xF0) need = 4, lo = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3) need = 4;
  else if (lead == 0xF4) need = 4, hi = 0x8F;
  else return 0;
  for (size_t k = 1; k < need; ++k) {
    if (pos + k >= s.size()) return 0;
    uint8_t b = byte(pos + k);
    bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    prefix = k + 1;
  }
  return need;
}

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t prefix = 0;
    size_t len = sequence_length(bytes, pos, prefix);
    if (len > 0) {
      out.append(bytes.substr(pos, len));
      pos += len;
    } else {
      out.append(kReplacement);
      pos += prefix;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace utils
