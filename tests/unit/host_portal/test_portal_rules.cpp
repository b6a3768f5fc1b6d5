// The portal routes' rules that need no desktop: hotkeys as desktop shortcut triggers, one
// press and one release per hold, and telling a foreign portal backend.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/portal/global_shortcuts_route.hpp"
#include "host/portal/portal_backends.hpp"
#include "host/portal/trigger.hpp"

namespace {

using host::HotkeySignal;
using host::KeyCode;
using N = KeyCode::Name;

TEST(Trigger, KeysBecomeThePortalsTriggerSyntax) {
  struct Case {
    std::vector<KeyCode> keys;
    const char* xdg;
    const char* display;
    bool proposed;
  };
  const Case cases[] = {
      {{KeyCode::named(N::LeftControl), KeyCode::named(N::LeftShift), KeyCode::letter('d')}, "CTRL+SHIFT+d",
       "Ctrl+Shift+D", false},
      // Right-hand modifiers are the same modifier to a desktop shortcut.
      {{KeyCode::named(N::RightCommand), KeyCode::named(N::RightOption), KeyCode::unknown(65)}, "LOGO+ALT+space",
       "Super+Alt+Space", false},
      // The bindable default the program takes where the desktop binds the hotkey.
      {{KeyCode::named(N::LeftCommand), KeyCode::named(N::Option), KeyCode::named(N::Space)}, "LOGO+ALT+space",
       "Super+Alt+Space", false},
      {{KeyCode::unknown(75)}, "F9", "F9", false},
      {{KeyCode::named(N::LeftControl), KeyCode::unknown(36)}, "CTRL+Return", "Ctrl+Return", false},
      // Modifiers alone (the program's default), two normal keys, or a lock key cannot be bound.
      {{KeyCode::named(N::RightCommand), KeyCode::named(N::Option)}, "LOGO+ALT+space", "Super+Alt+Space", true},
      {{KeyCode::letter('a'), KeyCode::letter('b')}, "LOGO+ALT+space", "Super+Alt+Space", true},
      {{KeyCode::named(N::LeftControl), KeyCode::unknown(66)}, "LOGO+ALT+space", "Super+Alt+Space", true},
      {{}, "LOGO+ALT+space", "Super+Alt+Space", true},
  };
  for (const auto& c : cases) {
    auto t = host::portal::trigger_for(c.keys);
    EXPECT_EQ(t.xdg, c.xdg) << c.display;
    EXPECT_EQ(t.display, c.display);
    EXPECT_EQ(t.proposed, c.proposed) << c.display;
  }
}

TEST(ActivationFilter, OnePressPerHoldAndOneRelease) {
  host::portal::ActivationFilter filter;
  std::vector<HotkeySignal> edges;
  auto feed = [&](std::optional<HotkeySignal> s) {
    if (s) edges.push_back(*s);
  };
  feed(filter.deactivated());  // a release without a press (the session opened mid-hold)
  for (int i = 0; i < 15; ++i) feed(filter.activated());  // the desktop repeats while held
  feed(filter.deactivated());
  feed(filter.deactivated());
  feed(filter.activated());
  feed(filter.deactivated());
  EXPECT_EQ(edges, (std::vector{HotkeySignal::press, HotkeySignal::release, HotkeySignal::press,
                                HotkeySignal::release}));
}

class PortalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("portal-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "share/xdg-desktop-portal/portals");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / "share/xdg-desktop-portal/portals" / (name + ".portal")) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(PortalFiles, ShortcutsOnlyFromAnotherDesktopsBackendAreForeign) {
  write("gnome", "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.gnome\n"
                 "Interfaces=org.freedesktop.impl.portal.RemoteDesktop;org.freedesktop.impl.portal.Settings;\n"
                 "UseIn=gnome\n");
  write("kde", "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.kde\n"
               "Interfaces=org.freedesktop.impl.portal.RemoteDesktop;org.freedesktop.impl.portal.GlobalShortcuts\n"
               "UseIn=KDE\n");
  write("broken", "not a key file [");
  const auto backends = host::portal::installed_backends({dir_ / "missing", dir_ / "share"});
  ASSERT_EQ(backends.size(), 2u);
  const std::string shortcuts = "org.freedesktop.impl.portal.GlobalShortcuts";
  // Desktop names compare without case, and a session may list several.
  EXPECT_EQ(host::portal::foreign_backend_for(backends, "ubuntu:GNOME", shortcuts), "kde");
  EXPECT_EQ(host::portal::foreign_backend_for(backends, "KDE", shortcuts), std::nullopt);
  // No backend of its own (sway): whatever serves is all there is.
  EXPECT_EQ(host::portal::foreign_backend_for(backends, "sway", shortcuts), std::nullopt);
  EXPECT_EQ(host::portal::foreign_backend_for(backends, "", shortcuts), std::nullopt);
  EXPECT_EQ(host::portal::foreign_backend_for(backends, "GNOME", "org.freedesktop.impl.portal.RemoteDesktop"),
            std::nullopt);

  // GNOME 48 brings its own.
  write("gnome", "[portal]\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=gnome\n");
  EXPECT_EQ(host::portal::foreign_backend_for(host::portal::installed_backends({dir_ / "share"}), "GNOME", shortcuts),
            std::nullopt);
}

}  // namespace
