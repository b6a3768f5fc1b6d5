/*
 * Turns PNG bytes held in memory into RGBA pixels with libpng's simplified API, refusing other
 * formats by their signature.
 */
#include "system/image.hpp"

#include <png.h>

#include <cstring>

namespace sys {

common::Result<host::RgbaImage> decode_image(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    return common::fail("The image format could not be determined");
  }
  png_image image;
  // libpng needs the struct zeroed and its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return common::fail(std::string("Format error decoding Png: ") + image.message);
  }
  // Must precede PNG_IMAGE_SIZE, which depends on the format: 32x32 in RGBA takes 4096 bytes.
  image.format = PNG_FORMAT_RGBA;
  host::RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return common::fail("Format error decoding Png: " + message);
  }
  return out;
}

}  // namespace sys
