#pragma once
// A connection to the compositor ($WAYLAND_DISPLAY) with the globals this program uses. Each
// user of it opens its own: libwayland dispatches a connection's events on one queue.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwp_virtual_keyboard_manager_v1;

namespace host::wayland {

class Connection {
 public:
  // Connects and collects the globals; fails when no compositor answers.
  static std::expected<std::unique_ptr<Connection>, std::string> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Null when the compositor does not offer it.
  wl_display* display = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* data_control = nullptr;
  uint32_t data_control_version = 0;  // 2 and up: the primary selection too
  zwp_virtual_keyboard_manager_v1* virtual_keyboard = nullptr;

 private:
  Connection() = default;
  wl_registry* registry_ = nullptr;
};

// What the compositor of this session offers, for choosing the routes at start.
struct Offered {
  bool data_control = false;
  bool virtual_keyboard = false;
};
std::expected<Offered, std::string> probe();

}  // namespace host::wayland
