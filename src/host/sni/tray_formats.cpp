/*
 * Validates icon buffers and converts pixels and menu labels to the forms the tray protocols
 * carry.
 */
#include "host/sni/tray_formats.hpp"

#include <fmt/format.h>

namespace host::sni {

std::expected<void, std::string> check_icon(const RgbaImage& icon) {
  // Widened before multiplying: 65536 x 65536 x 4 would wrap to 0 in 32 bits.
  uint64_t needed = uint64_t(icon.width) * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != needed) {
    return std::unexpected(fmt::format("icon of {}x{} pixels needs {} RGBA bytes, got {}", icon.width,
                                       icon.height, needed, icon.pixels.size()));
  }
  return {};
}

std::vector<uint8_t> argb32_from_rgba(const RgbaImage& icon) {
  std::vector<uint8_t> out(icon.pixels.size());
  // RGBA 10 20 30 FF becomes FF 10 20 30.
  for (size_t i = 0; i + 3 < icon.pixels.size(); i += 4) {
    out[i] = icon.pixels[i + 3];
    out[i + 1] = icon.pixels[i];
    out[i + 2] = icon.pixels[i + 1];
    out[i + 3] = icon.pixels[i + 2];
  }
  return out;
}

std::string dbusmenu_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // "save_as" becomes "save__as".
    if (c == '_') out += '_';
  }
  return out;
}

}  // namespace host::sni
