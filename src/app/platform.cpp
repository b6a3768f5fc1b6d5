#include "app/platform.hpp"

#include <nlohmann/json.hpp>

#include "app/portal_seam.hpp"
#include "common/log.hpp"
#include "host/desktop_routes.hpp"
#include "host/gio/gio_notifier.hpp"
#include "host/gio/gio_opener.hpp"
#include "host/posix/posix_launcher.hpp"
#include "host/pulse/pulse_audio_input.hpp"
#include "host/sni/sni_tray_host.hpp"
#include "host/sway/sway_binding_route.hpp"
#include "host/wayland/data_control_clipboard.hpp"
#include "host/wayland/virtual_keyboard_paster.hpp"
#include "host/wayland/wayland_connection.hpp"
#include "host/x11/x11_key_listener.hpp"
#include "host/xtest/xtest_paster.hpp"
#include "hotkey/signals.hpp"
#include "overlay/overlay.hpp"

namespace app {

namespace {

using Desktop = host::DesktopSession::Desktop;

// The focused window's application as sway tells it, for the terminals' paste keys.
std::string sway_focused_application() {
  auto connection = host::sway::IpcConnection::open();
  if (!connection) return {};
  return host::sway::focused_application(*connection).value_or(std::string());
}

// On Wayland the X11 side sees keys only while an X11 window has the focus and pastes only into
// X11 windows: each part takes the desktop's own route where it offers one.
void choose_wayland_routes(host::App& app, host::DesktopRoutes& routes, const PortalRoutes& portals) {
  auto& services = app.services();
  auto offered = host::wayland::probe();
  if (!offered) routes.unavailable.push_back("Wayland protocols: " + offered.error());

  const bool sway = routes.session.desktop == Desktop::sway && std::getenv("SWAYSOCK");
  if (sway) {
    routes.hotkey_routes.push_back(std::make_shared<host::sway::SwayBindingRoute>());
    // Otherwise the recording panel takes the focus from the press to its hiding, with the keys
    // typed meanwhile and the paste of a dictation that ends while the next one records.
    auto connection = host::sway::IpcConnection::open();
    auto kept = connection ? host::sway::keep_unfocused(*connection, overlay::kPanelTitle)
                           : std::expected<void, std::string>(std::unexpected(connection.error()));
    if (!kept) routes.unavailable.push_back("a recording panel that leaves the focus alone: " + kept.error());
  } else if (auto shortcuts = portals.open_global_shortcuts_route(); shortcuts) {
    routes.hotkey_routes.push_back(*shortcuts);
  } else {
    routes.unavailable.push_back("GlobalShortcuts portal: " + shortcuts.error());
  }

  // The X11 clipboard reaches Wayland windows only on some desktops: where the compositor lets
  // us, set the Wayland one instead and check what Wayland windows will get. Only that one: the
  // compositor hands it to X11 windows itself, and while an X11 window has the focus it would
  // also copy an X11 clipboard of ours to Wayland, racing our own offer (the X11 window then
  // sometimes got nothing to paste).
  if (offered && offered->data_control) {
    if (auto wayland = host::wayland::DataControlClipboard::open(); wayland) {
      services.replace<host::Clipboard>(*wayland);
      routes.clipboard = {.name = "Wayland data control", .trigger = {}, .advice = {}};
    } else {
      routes.unavailable.push_back("Wayland clipboard: " + wayland.error());
    }
  }

  // KDE and GNOME have the remote-desktop portal for the keys, with the user's consent; the
  // virtual keyboard is the wlroots compositors' route.
  const bool portal_desktop = routes.session.desktop == Desktop::kde || routes.session.desktop == Desktop::gnome;
  auto clipboard = [&services] { return services.get<host::Clipboard>(); };
  std::shared_ptr<host::Paster> paster;
  if (offered && offered->virtual_keyboard && !portal_desktop) {
    paster = std::make_shared<host::wayland::VirtualKeyboardPaster>(
        sway ? sway_focused_application : std::function<std::string()>(), clipboard);
  } else if (auto remote = portals.open_remote_desktop_paster(
                 {.clipboard = clipboard,
                  // The settings page shows the paste route's state: a refusal at once.
                  .on_change = [&app] { app.emit(host::kDictationRoutesChanged, nlohmann::ordered_json::object()); }});
             remote) {
    paster = *remote;
  } else {
    routes.unavailable.push_back("RemoteDesktop portal: " + remote.error());
    paster = std::make_shared<host::ManualPaster>();
  }
  services.manage<host::Paster>(paster);
}

}  // namespace

void register_platform_services(host::App& app) {
  auto& services = app.services();
  auto routes = std::make_shared<host::DesktopRoutes>();
  routes->session = host::detect_desktop_session();
  routes->clipboard = {.name = "X11 clipboard", .trigger = {}, .advice = {}};
  if (routes->session.wayland) choose_wayland_routes(app, *routes, portal_routes());
  // Refused when a Wayland route took its place.
  services.manage<host::Paster>(std::make_shared<host::xtest::XTestPaster>(
      host::xtest::XTestPaster::Options{.clipboard = [&services] { return services.get<host::Clipboard>(); },
                                        .hotkey_held = [&services] {
                                          auto hotkey = services.get<hotkey::DictationHotkey>();
                                          return hotkey && hotkey->held();
                                        }}));
  services.manage(routes);

  services.manage<host::TrayHost>(std::make_shared<host::sni::SniTrayHost>());
  services.manage<host::KeyListener>(std::make_shared<host::x11::X11KeyListener>());
  services.manage<host::AudioInput>(std::make_shared<host::pulse::PulseAudioInput>());
  services.manage<host::Opener>(std::make_shared<host::gio::GioOpener>());
  services.manage<host::Notifier>(std::make_shared<host::gio::GioNotifier>());
  services.manage<host::Launcher>(std::make_shared<host::posix::PosixLauncher>(app.paths().executable_dir()));
}

}  // namespace app
