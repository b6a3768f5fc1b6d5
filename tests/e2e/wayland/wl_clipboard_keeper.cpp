// A clipboard owner for tests that takes the Wayland clipboard back the moment anyone else sets
// it (as a clipboard manager that restores its entry would), through the data-control protocol.
// Usage: wl_clipboard_keeper TEXT; prints "ready" once it holds the clipboard.
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace {

// Holds one fixed text as the clipboard selection by offering it afresh whenever its source is
// cancelled. The globals are filled in by registry callbacks during main's first roundtrip, and
// the device can only be made after that. take() needs both manager and device, so it must not run
// before main has created them. From then on the dispatch loop drives the work: send answers a
// paste, and cancelled starts the next round.
wl_seat* seat = nullptr;
zwlr_data_control_manager_v1* manager = nullptr;
zwlr_data_control_v1* device = nullptr;
std::string text;

void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat)
    seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
    manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
}
void global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {global, global_remove};

void take();

void send(void*, zwlr_data_control_source_v1*, const char*, int32_t fd) {
  (void)!write(fd, text.data(), text.size());
  // The reader takes end of file as the end of the text, so a paste would hang if this stayed
  // open.
  close(fd);
}
// A source may be used for one set_selection only, so the old one is destroyed and take() builds a
// new one.
void cancelled(void*, zwlr_data_control_source_v1* source) {
  zwlr_data_control_source_v1_destroy(source);
  take();
}
const zwlr_data_control_source_v1_listener kSource = {send, cancelled};

void take() {
  auto* source = zwlr_data_control_manager_v1_create_data_source(manager);
  zwlr_data_control_source_v1_add_listener(source, &kSource, nullptr);
  for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"})
    zwlr_data_control_source_v1_offer(source, type);
  zwlr_data_control_v1_set_selection(device, source);
}

void data_offer(void*, zwlr_data_control_v1*, zwlr_data_control_offer_v1* offer) { zwlr_data_control_offer_v1_destroy(offer); }
void selection(void*, zwlr_data_control_v1*, zwlr_data_control_offer_v1*) {}
void finished(void*, zwlr_data_control_v1*) {}
// The manager is bound at version 1, so the version 2 event primary_selection, left null here,
// does not arrive.
const zwlr_data_control_v1_listener kDevice = {data_offer, selection, finished};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  text = argv[1];
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return 1;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, nullptr);
  wl_display_roundtrip(display);
  if (!seat || !manager) return 1;
  device = zwlr_data_control_manager_v1_get_data_control(manager, seat);
  zwlr_data_control_v1_add_listener(device, &kDevice, nullptr);
  take();
  // Makes sure the compositor has processed the selection before "ready" is printed.
  wl_display_roundtrip(display);
  std::printf("ready\n");
  std::fflush(stdout);
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}
