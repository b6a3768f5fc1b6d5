// End to end on a real X server (a private Xvfb, else $DISPLAY): exact key codes typed
// through XTest reach the X11 raw key listener, the state machine and the application's events.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <thread>

#include "common/guarded.hpp"
#include "host/fake/fake_app.hpp"
#include "host/posix/posix_launcher.hpp"
#include "host/x11/keymap.hpp"
#include "host/x11/x11_key_listener.hpp"
#include "hotkey/commands.hpp"
#include "hotkey/listener.hpp"
#include "settings/app_settings.hpp"
#include "tests/support/temp_dir.hpp"

// Xlib defines macros such as None and True: include it after everything else.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using host::KeyCode;
using N = KeyCode::Name;
using namespace std::chrono_literals;

uint8_t code_of(KeyCode key) { return host::x11::x_keycode_of(key).value(); }
const uint8_t kRightCommand = code_of(KeyCode::named(N::RightCommand));
const uint8_t kLeftCommand = code_of(KeyCode::named(N::LeftCommand));
const uint8_t kLeftAlt = code_of(KeyCode::named(N::Option));
const uint8_t kRightAlt = code_of(KeyCode::named(N::RightOption));
const uint8_t kRightControl = code_of(KeyCode::named(N::RightControl));
const uint8_t kA = code_of(KeyCode::letter('a'));

class HotkeyOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    typist_ = XOpenDisplay(nullptr);
    ASSERT_NE(typist_, nullptr);
    int ev, err, major, minor;
    ASSERT_TRUE(XTestQueryExtension(typist_, &ev, &err, &major, &minor)) << "XTest missing";

    app_.services().manage(config_);
    auto settings = settings::AppSettings::create(settings_dir_ / "scrivlet.db");
    ASSERT_TRUE(settings) << settings.error();
    app_.services().manage(std::make_shared<common::Guarded<settings::AppSettings>>(std::move(*settings)));
    app_.services().manage<host::KeyListener>(listener_);
    hotkey::register_hotkey_commands(table_);
    done_ = hotkey::start_hotkey_listener(app_);
    ASSERT_TRUE(listener_->wait_until_listening(10s));
  }
  void TearDown() override {
    listener_->stop();
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
    }
    if (typist_) XCloseDisplay(typist_);
  }

  void key(uint8_t code, bool press) {
    XTestFakeKeyEvent(typist_, code, press ? True : False, CurrentTime);
    XSync(typist_, False);
  }

  // The emitted event names once there are `count` of them (or what arrived within 10 s).
  std::vector<std::string> events_when(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto events = app_.events();
      if (events.size() >= count || std::chrono::steady_clock::now() > deadline) {
        std::vector<std::string> names;
        for (auto& e : events) names.push_back(e.name);
        return names;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  ipc::Reply invoke(const std::string& command, ipc::Json args) {
    std::optional<ipc::Reply> reply;
    ipc::Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.respond = [&](ipc::Reply r) { reply = r; };
    table_.dispatch(std::move(inv), app_);
    return reply.value_or(std::unexpected(std::string("no answer")));
  }

  Display* typist_ = nullptr;
  testing_support::TempDir settings_dir_;
  host::fake::FakeApp app_;
  std::shared_ptr<hotkey::GlobalHotkeyConfig> config_ = std::make_shared<hotkey::GlobalHotkeyConfig>();
  std::shared_ptr<host::x11::X11KeyListener> listener_ = std::make_shared<host::x11::X11KeyListener>();
  ipc::TaskRuntime runtime_;
  ipc::CommandTable table_{runtime_};
  std::shared_future<void> done_;
};

const std::string kStart = "hotkey-start-recording";
const std::string kStop = "hotkey-stop-recording";

TEST_F(HotkeyOnX11, HoldAndReleaseTheDefaultCombination) {
  key(kRightCommand, true);
  key(kLeftAlt, true);
  EXPECT_EQ(events_when(1), std::vector{kStart});
  key(kLeftAlt, false);
  EXPECT_EQ(events_when(2), (std::vector{kStart, kStop}));
  key(kRightCommand, false);

  // Left Command does not count; right Alt stands for Option.
  key(kLeftCommand, true);
  key(kLeftAlt, true);
  key(kLeftAlt, false);
  key(kLeftCommand, false);
  key(kRightAlt, true);
  key(kRightCommand, true);
  EXPECT_EQ(events_when(3), (std::vector{kStart, kStop, kStart}));
  key(kRightCommand, false);
  key(kRightAlt, false);
  EXPECT_EQ(events_when(4), (std::vector{kStart, kStop, kStart, kStop}));
}

TEST_F(HotkeyOnX11, ChangedHotkeyAppliesToTheNextKey) {
  ASSERT_TRUE(invoke("set_hotkey_config", {{"description", "Right Control + A"}, {"keys", {"Right Control", "A"}}}));
  key(kRightCommand, true);  // the old combination sends nothing now
  key(kLeftAlt, true);
  key(kLeftAlt, false);
  key(kRightCommand, false);
  key(kRightControl, true);
  key(kA, true);
  EXPECT_EQ(events_when(1), std::vector{kStart});
  key(kA, false);
  key(kRightControl, false);
  EXPECT_EQ(events_when(2), (std::vector{kStart, kStop}));
}

TEST_F(HotkeyOnX11, SeenWhileAnotherClientGrabsTheKeyboard) {
  // A menu or a full-screen program may hold the keyboard; the listener still sees the keys.
  ASSERT_EQ(XGrabKeyboard(typist_, DefaultRootWindow(typist_), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  key(kRightCommand, true);
  key(kLeftAlt, true);
  key(kRightCommand, false);
  key(kLeftAlt, false);
  EXPECT_EQ(events_when(2), (std::vector{kStart, kStop}));
  XUngrabKeyboard(typist_, CurrentTime);
  XSync(typist_, False);
}

}  // namespace

namespace {

std::optional<std::filesystem::path> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(pos, end - pos)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = end + 1;
  }
  return std::nullopt;
}

// Starts a private Xvfb (it picks a free display and reports it on its standard output) so
// the test neither types into a real desktop nor races other tests for a display number.
bool start_private_x_server(host::posix::PosixLauncher& launcher) {
  auto xvfb = find_in_path("Xvfb");
  if (!xvfb) return false;
  auto spawned = launcher.spawn(host::Command{*xvfb, {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"}});
  if (!spawned) return false;
  while (auto event = spawned->events->receive()) {
    if (event->kind == host::ProcessEvent::Kind::stdout_line && !event->text.empty()) {
      setenv("DISPLAY", (":" + event->text).c_str(), 1);
      return true;
    }
    if (event->kind == host::ProcessEvent::Kind::terminated) return false;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  host::posix::PosixLauncher launcher(std::filesystem::path("/"));  // ends the server on return
  if (!start_private_x_server(launcher)) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      std::puts("no Xvfb and no DISPLAY: the X11 hotkey test is skipped");
      return 77;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
