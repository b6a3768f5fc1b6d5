/*
 * Checks the tray's pixel conversion, icon size check and menu label escaping, each through one
 * free function with fixed input and exact expected output.
 */
#include <gtest/gtest.h>

#include "host/sni/tray_formats.hpp"

namespace {

using host::RgbaImage;
using host::sni::argb32_from_rgba;
using host::sni::check_icon;
using host::sni::dbusmenu_label;

TEST(TrayFormats, PixmapIsArgbInNetworkOrder) {
  // All eight bytes differ, so a swapped channel shows up: RGBA 11 22 33 44 must come out as 44 11
  // 22 33, alpha first.
  RgbaImage icon{2, 1, {0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD}};
  EXPECT_EQ(argb32_from_rgba(icon), (std::vector<uint8_t>{0x44, 0x11, 0x22, 0x33, 0xDD, 0xAA, 0xBB, 0xCC}));
}

TEST(TrayFormats, IconMustHoldExactlyItsPixels) {
  struct Case {
    RgbaImage icon;
    bool ok;
  };
  // A 2x3 icon needs 2 * 3 * 4 = 24 bytes, so 23 and 28 are refused. Zero-sized icons are refused
  // even though their empty buffers match the product.
  const Case cases[] = {
      {{1, 1, std::vector<uint8_t>(4)}, true},
      {{2, 3, std::vector<uint8_t>(24)}, true},
      {{2, 3, std::vector<uint8_t>(23)}, false},
      {{2, 3, std::vector<uint8_t>(28)}, false},
      {{0, 0, {}}, false},
      {{0, 5, {}}, false},
  };
  for (const auto& c : cases) {
    auto checked = check_icon(c.icon);
    EXPECT_EQ(checked.has_value(), c.ok) << c.icon.width << "x" << c.icon.height << " " << c.icon.pixels.size();
  }
  EXPECT_EQ(check_icon({2, 3, std::vector<uint8_t>(23)}).error(), "icon of 2x3 pixels needs 24 RGBA bytes, got 23");
}

TEST(TrayFormats, MenuLabelsKeepUnderscoresLiteral) {
  EXPECT_EQ(dbusmenu_label("Quit"), "Quit");
  // A single underscore marks the access key in a dbusmenu label, so a literal one is sent
  // doubled.
  EXPECT_EQ(dbusmenu_label("save_as _now"), "save__as __now");
}

}  // namespace
