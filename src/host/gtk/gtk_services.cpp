/*
 * Drives floating panel windows and the text selections through GTK, both by way of one GtkApp.
 * Building a panel adds a hidden, undecorated window to the app and hands back an object that
 * knows only the window's label, so later calls depend on that label still being registered.
 * Clipboard calls may come from another thread: they are posted to the main thread and waited for
 * up to a limit. Panel calls have no such hand-off and touch GTK directly, so they belong on the
 * main thread.
 */
#include "host/gtk/gtk_services.hpp"

#include <gtk/gtk.h>

#include <cmath>
#include <future>

#include "host/gtk/gtk_app.hpp"

namespace host::gtk {

namespace {

// A panel looks its window up by label on each call, so it never outlives the window it drives.
class GtkPanel final : public host::Panel {
 public:
  GtkPanel(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  void show() override {
    // Shown without activation: the focused application keeps the keyboard (and the paste).
    if (auto* w = window()) gtk_widget_show(w);
  }
  // A missing window makes this and show() do nothing, whereas the size, decoration and position
  // setters report it as an error.
  void hide() override {
    if (auto* w = window()) gtk_widget_hide(w);
  }
  bool is_visible() const override {
    auto* w = window();
    return w && gtk_widget_get_visible(w);
  }
  // Agrees with accept_focus = false in build().
  bool can_become_key_window() const override { return false; }
  bool is_floating_panel() const override { return true; }

  std::expected<void, std::string> set_inner_size(double width, double height) override {
    SCRIV_TRY(auto* w, existing());
    // Rounds to the nearest whole pixel, halves away from zero: 40.5 becomes 41.
    const int logical_width = static_cast<int>(std::lround(width)), logical_height = static_cast<int>(std::lround(height));
    // A pinned window has to be pinned anew at the new size, because a plain resize works only
    // within the window's size limits.
    if (has_fixed_size(w)) {
      set_fixed_size(w, logical_width, logical_height);
    } else {
      gtk_window_resize(GTK_WINDOW(w), logical_width, logical_height);
    }
    return {};
  }
  std::expected<void, std::string> set_decorations(bool on) override {
    SCRIV_TRY(auto* w, existing());
    gtk_window_set_decorated(GTK_WINDOW(w), on);
    return {};
  }
  std::expected<void, std::string> set_resizable(bool on) override {
    SCRIV_TRY(auto* w, existing());
    if (on) {
      set_free_size(w);
    } else {
      // Pins the window at the size it has now, so turning resizing off does not change its size.
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w), &width, &height);
      set_fixed_size(w, width, height);
    }
    return {};
  }
  // A missing window and a display without monitors both give an empty optional, not an error.
  // Otherwise the choice falls on the monitor the window is on, then the primary one, then the
  // first listed.
  std::expected<std::optional<host::Monitor>, std::string> current_monitor() const override {
    auto* w = window();
    if (!w) return std::optional<host::Monitor>();
    GdkDisplay* display = gtk_widget_get_display(w);
    // Null until the widget is realized, so a panel that was never shown can fall through to the
    // primary monitor.
    GdkWindow* gdk = gtk_widget_get_window(w);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::optional<host::Monitor>();
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // GDK geometry is in logical pixels and is scaled up to device pixels here: a 1280x720 area at
    // x = 1280 with scale 2 is reported as 2560x1440 at x = 2560.
    return host::Monitor{.x = area.x * scale,
                         .y = area.y * scale,
                         .width = static_cast<uint32_t>(area.width * scale),
                         .height = static_cast<uint32_t>(area.height * scale),
                         .scale_factor = static_cast<double>(scale)};
  }
  // Takes device pixels and divides them back to the logical ones GTK expects. The division drops
  // the remainder towards zero: at scale 2, x = 301 moves the window to 150.
  std::expected<void, std::string> set_position(int32_t x, int32_t y) override {
    SCRIV_TRY(auto* w, existing());
    const int scale = std::max(1, gtk_widget_get_scale_factor(w));
    gtk_window_move(GTK_WINDOW(w), x / scale, y / scale);
    return {};
  }

 private:
  GtkWidget* window() const {
    auto* found = app_.find(label_);
    return found ? found->gtk_window() : nullptr;
  }
  std::expected<GtkWidget*, std::string> existing() const {
    if (auto* w = window()) return w;
    return std::unexpected("window " + label_ + " no longer exists");
  }

  GtkApp& app_;
  std::string label_;
};

// Runs `work` on the main thread and waits for its result, at most `wait` when called elsewhere.
template <class T>
std::expected<T, std::string> on_main(GtkApp& app, std::chrono::milliseconds wait,
                                      std::function<std::expected<T, std::string>()> work) {
  // Waiting on the main thread would block the very loop that has to run the work, so it runs at
  // once and `wait` plays no part.
  if (app.is_main_thread()) return work();
  // Shared with the queued closure, so a caller that gives up does not take away the promise the
  // work fulfils later.
  auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto result = promise->get_future();
  app.run_on_main([promise, work = std::move(work)] { promise->set_value(work()); });
  // Timing out does not cancel the work: it stays queued, and a late write can still change the
  // clipboard after the caller got this error.
  if (result.wait_for(wait) != std::future_status::ready) {
    return std::unexpected(std::string("the clipboard did not answer in time"));
  }
  return result.get();
}

}  // namespace

// Passes on add_window()'s error, for example when the label is taken. The app owns the window, so
// dropping the returned panel leaves the window in place.
std::expected<std::shared_ptr<host::Panel>, std::string> PanelWindowHost::build(const std::string& label,
                                                                             const std::string& page,
                                                                             const std::string& title,
                                                                             const host::PanelOptions& options) {
  host::config::WindowConfig config{.label = label, .title = title, .url = page, .width = 150, .height = 40,
                                    .min_width = 0, .min_height = 0, .center = false, .resizable = false,
                                    .closable = false, .visible = false, .focus = false, .decorations = false,
                                    .transparent = options.transparent.value_or(false), .always_on_top = true};
  SCRIV_TRY(auto* window, app_.add_window(config, WindowStyle{.keep_above = true,
                                                              .accept_focus = false,
                                                              .skip_taskbar = true,
                                                              .transparent_view = options.transparent.value_or(false),
                                                              .related_to_main = true}));
  // Set while the window is still hidden, since window managers read the hint when a window is
  // mapped.
  gtk_window_set_type_hint(GTK_WINDOW(window->gtk_window()), GDK_WINDOW_TYPE_HINT_UTILITY);
  return std::make_shared<GtkPanel>(app_, label);
}

namespace {
std::expected<void, std::string> set_selection_text(GtkApp& app, std::chrono::milliseconds wait, GdkAtom selection,
                                                    const std::string& text) {
  // Captures the text by value because the closure can outlive the caller's string once the wait
  // has run out.
  return on_main<void>(app, wait, [selection, text]() -> std::expected<void, std::string> {
    gtk_clipboard_set_text(gtk_clipboard_get(selection), text.c_str(), static_cast<gint>(text.size()));
    return {};
  });
}
}  // namespace

std::expected<void, std::string> TextClipboard::write_text(const std::string& text) {
  return set_selection_text(app_, wait_, GDK_SELECTION_CLIPBOARD, text);
}

std::expected<void, std::string> TextClipboard::write_primary_text(const std::string& text) {
  return set_selection_text(app_, wait_, GDK_SELECTION_PRIMARY, text);
}

namespace {
std::expected<std::string, std::string> selection_text(GtkApp& app, std::chrono::milliseconds wait, GdkAtom selection) {
  return on_main<std::string>(app, wait, [selection]() -> std::expected<std::string, std::string> {
    // Runs the main loop recursively until the selection's owner answers, so other main-thread
    // work can run before this returns. Null means no text; otherwise the string is ours to free.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(selection));
    if (!text) {
      return std::unexpected(std::string(selection == GDK_SELECTION_PRIMARY ? "the PRIMARY selection holds no text"
                                                                            : "the clipboard holds no text"));
    }
    std::string out(text);
    g_free(text);
    return out;
  });
}
}  // namespace

std::expected<std::string, std::string> TextClipboard::read_text() {
  return selection_text(app_, wait_, GDK_SELECTION_CLIPBOARD);
}

std::expected<std::string, std::string> TextClipboard::read_primary_text() {
  return selection_text(app_, wait_, GDK_SELECTION_PRIMARY);
}

// Both services are registered under their interface types and keep a reference to `app`, which
// must outlive their use. The clipboard gets the default two-second wait.
void register_gtk_services(GtkApp& app) {
  app.services().manage<host::PanelHost>(std::make_shared<PanelWindowHost>(app));
  app.services().manage<host::Clipboard>(std::make_shared<TextClipboard>(app));
}

}  // namespace host::gtk
