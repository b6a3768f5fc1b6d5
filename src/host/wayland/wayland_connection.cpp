/*
 * Connects to the Wayland compositor and binds the few globals the paste and clipboard code needs.
 * open() registers the registry listener and makes one round trip, during which on_global fills
 * the Connection's pointers. probe() opens a short-lived connection only to report which routes
 * are usable.
 */
#include "host/wayland/wayland_connection.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace host::wayland {

namespace {

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* c = static_cast<Connection*>(data);
  // The first seat: the one the keyboard and the clipboard belong to on single-seat desktops.
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !c->seat) {
    // Binding above the advertised version is a protocol error, hence the minimum: a seat offered
    // at 8 is bound at 5, one offered at 3 stays at 3.
    c->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    // Version 2 carries the primary selection as well.
    c->data_control_version = std::min(version, 2u);
    c->data_control = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, c->data_control_version));
  } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    c->virtual_keyboard = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  }
}

// libwayland aborts on an event whose listener entry is null, so this empty handler has to exist.
void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

}  // namespace

std::expected<std::unique_ptr<Connection>, std::string> Connection::open() {
  std::unique_ptr<Connection> c(new Connection);
  c->display = wl_display_connect(nullptr);
  if (!c->display) return std::unexpected(std::string("cannot connect to the Wayland compositor"));
  c->registry_ = wl_display_get_registry(c->display);
  wl_registry_add_listener(c->registry_, &kRegistryListener, c.get());
  // The compositor answers the round trip after it has sent its current globals, so on_global has
  // run for them when this returns.
  if (wl_display_roundtrip(c->display) < 0) return std::unexpected(std::string("the Wayland compositor did not answer"));
  return c;
}

// Also cleans up after a failed open(), so each pointer may still be null. Proxies go before the
// display they belong to.
Connection::~Connection() {
  if (!display) return;
  // The manager has no destroy request in its protocol; only the client-side proxy is freed.
  if (virtual_keyboard) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(virtual_keyboard));
  if (data_control) zwlr_data_control_manager_v1_destroy(data_control);
  if (seat) wl_seat_destroy(seat);
  if (registry_) wl_registry_destroy(registry_);
  wl_display_disconnect(display);
}

std::expected<Offered, std::string> probe() {
  auto c = Connection::open();
  if (!c) return std::unexpected(c.error());
  // Both protocols create their objects for a seat, so neither is usable without one.
  return Offered{.data_control = (*c)->data_control && (*c)->seat,
                 .virtual_keyboard = (*c)->virtual_keyboard && (*c)->seat};
}

}  // namespace host::wayland
