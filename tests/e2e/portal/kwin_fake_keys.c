/* Presses keys in KWin through its fake-input interface, the compositor's own route for test
 * input. Reads lines from stdin: "down CODE", "up CODE" (Linux evdev key codes), "sync" (waits
 * until KWin has handled everything sent so far, then prints "ok"). KWin offers the interface
 * only to executables named in a .desktop file with
 * X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input. */
#include <stdio.h>
#include <string.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

static struct org_kde_kwin_fake_input *fake_input;

static void global(void *data, struct wl_registry *registry, uint32_t name, const char *interface, uint32_t version) {
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
    fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
}
static void global_remove(void *data, struct wl_registry *registry, uint32_t name) {}
static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(void) {
  struct wl_display *display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "kwin_fake_keys: no Wayland display\n");
    return 2;
  }
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!fake_input) {
    fprintf(stderr, "kwin_fake_keys: the compositor offers no org_kde_kwin_fake_input (version 4) to this program\n");
    return 3;
  }
  org_kde_kwin_fake_input_authenticate(fake_input, "scrivlet tests", "pressing keys in tests");
  wl_display_roundtrip(display);
  printf("ready\n");
  fflush(stdout);

  char line[128];
  while (fgets(line, sizeof line, stdin)) {
    unsigned code = 0;
    if (sscanf(line, "down %u", &code) == 1) {
      org_kde_kwin_fake_input_keyboard_key(fake_input, code, WL_KEYBOARD_KEY_STATE_PRESSED);
    } else if (sscanf(line, "up %u", &code) == 1) {
      org_kde_kwin_fake_input_keyboard_key(fake_input, code, WL_KEYBOARD_KEY_STATE_RELEASED);
    } else if (strncmp(line, "sync", 4) == 0) {
      if (wl_display_roundtrip(display) < 0) return 4;
      printf("ok\n");
      fflush(stdout);
      continue;
    }
    if (wl_display_flush(display) < 0) return 4;
  }
  wl_display_disconnect(display);
  return 0;
}
