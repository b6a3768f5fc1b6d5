#include "app/platform.hpp"

#include "host/gio/gio_opener.hpp"
#include "host/posix/posix_launcher.hpp"
#include "host/pulse/pulse_audio_input.hpp"
#include "host/sni/sni_tray_host.hpp"
#include "host/x11/x11_key_listener.hpp"
#include "host/xtest/xtest_paster.hpp"

namespace app {

void register_platform_services(host::App& app) {
  auto& services = app.services();
  services.manage<host::TrayHost>(std::make_shared<host::sni::SniTrayHost>());
  services.manage<host::Paster>(std::make_shared<host::xtest::XTestPaster>(
      host::xtest::XTestPaster::Options{.clipboard = [&services] { return services.get<host::Clipboard>(); }}));
  services.manage<host::KeyListener>(std::make_shared<host::x11::X11KeyListener>());
  services.manage<host::AudioInput>(std::make_shared<host::pulse::PulseAudioInput>());
  services.manage<host::Opener>(std::make_shared<host::gio::GioOpener>());
  services.manage<host::Launcher>(std::make_shared<host::posix::PosixLauncher>(app.paths().executable_dir()));
}

}  // namespace app
