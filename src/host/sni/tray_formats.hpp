#pragma once
// Conversions between our tray data and what the tray protocols carry.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "host/tray.hpp"

namespace host::sni {

// An error unless the pixel buffer holds exactly width × height RGBA pixels.
std::expected<void, std::string> check_icon(const RgbaImage& icon);

// StatusNotifierItem pixmaps are ARGB32 in network byte order: A, R, G, B per pixel.
std::vector<uint8_t> argb32_from_rgba(const RgbaImage& icon);

// dbusmenu labels treat '_' as the mnemonic marker; a literal underscore is written twice.
std::string dbusmenu_label(const std::string& text);

}  // namespace host::sni
