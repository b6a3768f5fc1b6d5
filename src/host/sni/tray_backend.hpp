#pragma once
// What a tray implementation (StatusNotifierItem or GtkStatusIcon) offers the tray and what
// it reports back. Everything runs in the tray's main-loop context.
#include <functional>
#include <string>

#include "host/tray.hpp"

namespace host::sni {

// Screen positions are where the desktop asks for the menu; (0, 0): at the pointer.
struct TrayActions {
  std::function<void(int x, int y)> activate;              // primary (left) click
  std::function<void()> secondary_activate;                // middle click
  std::function<void(int x, int y)> show_menu;             // the desktop asks for our menu
  std::function<void(const std::string& id)> menu_chosen;  // an item of the exported menu
};

class TrayBackendImpl {
 public:
  virtual ~TrayBackendImpl() = default;
  virtual void set_icon(const RgbaImage& icon) = 0;  // the icon is already checked
  virtual void set_item_is_menu(bool is_menu) = 0;
  virtual bool is_shown() const = 0;
};

}  // namespace host::sni
