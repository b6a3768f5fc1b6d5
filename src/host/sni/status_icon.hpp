#pragma once
// The GTK side of the tray: the pop-up menu (for a StatusNotifier host that asks the item to
// show its own menu, and for the status icon) and the GtkStatusIcon used where no
// StatusNotifier watcher runs. GTK must be initialised; use on GTK's thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/sni/tray_backend.hpp"

typedef struct _GtkWidget GtkWidget;

namespace host::sni {

// True once GTK has a display to show things on.
bool gtk_ready();

class PopupMenu {
 public:
  PopupMenu(const std::vector<TrayMenuItem>& items, std::function<void(const std::string& id)> chosen);
  ~PopupMenu();
  PopupMenu(const PopupMenu&) = delete;
  PopupMenu& operator=(const PopupMenu&) = delete;
  // At the screen point (x, y), or at the pointer for the current event.
  void show_at(int x, int y);

 private:
  struct Entry;
  GtkWidget* menu_;
  std::function<void(const std::string& id)> chosen_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

std::unique_ptr<TrayBackendImpl> make_status_icon(const std::string& title, const RgbaImage& icon, TrayActions actions);

}  // namespace host::sni
