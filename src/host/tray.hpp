#pragma once
// The tray icon: one icon with a menu, built once on the main thread. The GTK host implements
// it as a StatusNotifierItem (GtkStatusIcon when no tray host runs); tests use a recording fake.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // 8-bit RGBA, rows from the top
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class TrayEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

struct TraySetup {
  std::string id;
  RgbaImage icon;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;  // main thread
  std::function<void(const TrayEvent&)> on_event;           // main thread
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  // Replaces the picture. Callable from any thread; applied on the main thread.
  virtual std::expected<void, std::string> set_icon(const RgbaImage& icon) = 0;
  virtual std::expected<void, std::string> set_menu_on_left_click(bool enabled) = 0;
  // Whether the desktop shows the icon: false while neither a StatusNotifier host nor a system
  // tray has taken it (stock GNOME), when the window is the only way back to the program. Main
  // thread only.
  virtual bool is_shown() const { return true; }
};

// Builds trays and finds them by id. Registered in the service registry.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Main thread only. Error: the host's text.
  virtual std::expected<std::shared_ptr<Tray>, std::string> build(TraySetup setup) = 0;
  virtual std::shared_ptr<Tray> find(const std::string& id) = 0;
};

}  // namespace host
