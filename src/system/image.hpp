#pragma once
#include <span>

#include "common/result.hpp"
#include "host/tray.hpp"

namespace sys {
// Decodes a whole image file (recognised by its content) to 8-bit RGBA. Error: the decoder's text.
common::Result<host::RgbaImage> decode_image(std::span<const uint8_t> bytes);
}  // namespace sys
