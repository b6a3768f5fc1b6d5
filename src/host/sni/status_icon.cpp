#include "host/sni/status_icon.hpp"

#include <gtk/gtk.h>

namespace host::sni {

bool gtk_ready() { return gdk_display_get_default() != nullptr; }

struct PopupMenu::Entry {
  std::string id;
  PopupMenu* menu;
};

PopupMenu::PopupMenu(const std::vector<TrayMenuItem>& items, std::function<void(const std::string&)> chosen)
    : menu_(gtk_menu_new()), chosen_(std::move(chosen)) {
  g_object_ref_sink(menu_);
  for (const auto& item : items) {
    auto& entry = entries_.emplace_back(std::make_unique<Entry>(Entry{item.id, this}));
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer e) {
                       auto* entry = static_cast<Entry*>(e);
                       entry->menu->chosen_(entry->id);
                     }),
                     entry.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
  }
  gtk_widget_show_all(menu_);
}

PopupMenu::~PopupMenu() {
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void PopupMenu::show_at(int x, int y) {
  // A click on the status icon is the current event; a D-Bus call carries none, and without one
  // GTK has nothing to place the menu by: anchor it to the point the desktop gave, on the root
  // window, and grab with the pointer.
  if (GdkEvent* current = gtk_get_current_event()) {
    gtk_menu_popup_at_pointer(GTK_MENU(menu_), current);
    gdk_event_free(current);
    return;
  }
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (x == 0 && y == 0) gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.window = GDK_WINDOW(g_object_ref(root));
  event->button.time = GDK_CURRENT_TIME;
  event->button.x_root = x;
  event->button.y_root = y;
  gdk_event_set_device(event, pointer);
  GdkRectangle point{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu_), root, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, event);
  gdk_event_free(event);
}

namespace {

// GtkStatusIcon is deprecated in GTK 3 but is the only tray GTK still draws itself (XEmbed
// system trays); it serves desktops without a StatusNotifier watcher.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

GdkPixbuf* pixbuf_of(const RgbaImage& icon) {
  GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                int(icon.height), int(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

class StatusIcon : public TrayBackendImpl {
 public:
  StatusIcon(const std::string& title, const RgbaImage& icon, TrayActions actions) : actions_(std::move(actions)) {
    GdkPixbuf* pixbuf = pixbuf_of(icon);
    icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    gtk_status_icon_set_title(icon_, title.c_str());
    gtk_status_icon_set_tooltip_text(icon_, title.c_str());
    g_signal_connect(icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                       static_cast<StatusIcon*>(self)->actions_.activate(0, 0);
                     }),
                     this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint32, gpointer self) {
                       static_cast<StatusIcon*>(self)->actions_.show_menu(0, 0);
                     }),
                     this);
    gtk_status_icon_set_visible(icon_, TRUE);
  }

  ~StatusIcon() override {
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }

  void set_icon(const RgbaImage& icon) override {
    GdkPixbuf* pixbuf = pixbuf_of(icon);
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
    g_object_unref(pixbuf);
  }

  // A status icon has no such property: the tray pops the menu up itself on activate.
  void set_item_is_menu(bool) override {}

  // Docked in an XEmbed system tray.
  bool is_shown() const override { return gtk_status_icon_is_embedded(icon_); }

 private:
  TrayActions actions_;
  GtkStatusIcon* icon_;
};

#pragma GCC diagnostic pop

}  // namespace

std::unique_ptr<TrayBackendImpl> make_status_icon(const std::string& title, const RgbaImage& icon, TrayActions actions) {
  return std::make_unique<StatusIcon>(title, icon, std::move(actions));
}

}  // namespace host::sni
