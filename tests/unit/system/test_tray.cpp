/*
 * Runs the tray functions against fake host services and checks the resulting icon, menu, log
 * lines and error texts. The TrayTest cases share a fixture that puts two generated pictures into
 * a folder of its own; their red value, 10 for idle and 200 for recording, tells which one the
 * tray shows. A test builds the tray first, then fetches the fake one by the id "main" and calls
 * its stored callbacks directly, in place of a real click. Updating the icon needs a tray that was
 * built before, which the last test shows by leaving that step out.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/debug_quote.hpp"
#include "host/fake/fake_app.hpp"
#include "host/fake/fake_platform.hpp"
#include "system/last_dictation.hpp"
#include "system/tray.hpp"
#include "tests/support/log_capture.hpp"

namespace fs = std::filesystem;

namespace {

// Encodes in two passes: with a null buffer libpng only reports the size it needs, and the second
// call fills a buffer of that size. The last resize trims the result to the bytes really written.
std::vector<uint8_t> make_png(uint32_t w, uint32_t h, uint8_t red) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(w * h * 4, 0);
  // A pixel takes four bytes, so 22 by 22 gives 1936. Red goes to the first byte and full opacity
  // to the fourth, which is why the tests can read the red value at pixels[0].
  for (size_t i = 0; i < pixels.size(); i += 4) pixels[i] = red, pixels[i + 3] = 255;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

void write(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class TrayTest : public ::testing::Test {
 protected:
  // The process id and the test name make the folder unique, so tests running at the same time
  // don't delete each other's icons. The body runs after all members are initialised, so `trays`
  // already exists when it is registered.
  TrayTest()
      : dir(fs::temp_directory_path() / ("tray-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        app(host::PathsConfig{.resource_dir_override = dir}) {
    write(dir / "icons" / "tray-icon.png", make_png(22, 22, 10));
    write(dir / "icons" / "tray-icon-recording.png", make_png(22, 22, 200));
    // The app and the fixture share this object, so a test can look up the tray that build_tray
    // created through the app.
    app.services().manage<host::TrayHost>(trays);
    main_window = &app.add_window("main", false);
  }
  // The folder goes while the app still exists, since members are destroyed after this body.
  ~TrayTest() override { fs::remove_all(dir); }

  // Must stay declared before `app`: members are initialised in declaration order, and the app's
  // configuration takes this path.
  fs::path dir;
  host::fake::FakeApp app;
  std::shared_ptr<host::fake::FakeTrayHost> trays = std::make_shared<host::fake::FakeTrayHost>();
  // Points at the window added to the app; the fixture doesn't delete it.
  host::fake::FakeWindow* main_window;
  testing_support::LogCapture logs;
};

TEST_F(TrayTest, BuildsWithIdleIconAndQuitMenu) {
  ASSERT_TRUE(sys::build_tray(app));
  auto tray = trays->tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->icon().width, 22u);
  // Red 10 proves that the idle file was decoded; the recording file would give 200.
  EXPECT_EQ(tray->icon().pixels[0], 10);
  // Stops the test on a wrong size, before the entries are indexed.
  ASSERT_EQ(tray->setup().menu.size(), 2u);
  EXPECT_EQ(tray->setup().menu[0].text, "Copy Last Dictation");
  EXPECT_EQ(tray->setup().menu[1].id, "quit");
  EXPECT_EQ(tray->setup().menu[1].text, "Quit");
  EXPECT_FALSE(tray->setup().menu_on_left_click);
}

TEST_F(TrayTest, LeftClickPressAndReleaseEachShowTheWindow) {
  ASSERT_TRUE(sys::build_tray(app));
  auto& on_event = trays->tray("main")->setup().on_event;
  // Four events, but only the left press and the left release count, giving two log lines and two
  // focus calls. The right click and the double click must add nothing.
  on_event({host::TrayEventKind::click, host::MouseButton::left, host::ButtonState::down});
  on_event({host::TrayEventKind::click, host::MouseButton::left, host::ButtonState::up});
  on_event({host::TrayEventKind::click, host::MouseButton::right, host::ButtonState::up});
  on_event({host::TrayEventKind::double_click, host::MouseButton::left, host::ButtonState::up});
  EXPECT_EQ(logs.count("Tray icon clicked"), 2u);
  EXPECT_TRUE(main_window->is_visible());
  EXPECT_EQ(main_window->focus_count(), 2);
}

TEST_F(TrayTest, QuitExitsWithStatusZero) {
  ASSERT_TRUE(sys::build_tray(app));
  // An unrelated id comes first, to show that the exit follows from "quit" and not from just any
  // menu call.
  trays->tray("main")->setup().on_menu("other");
  EXPECT_FALSE(app.exit_code());
  trays->tray("main")->setup().on_menu("quit");
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_TRUE(logs.contains("Quit menu item clicked"));
}

// "Copy Last Dictation" puts the kept dictation back on the clipboard; without one it says so.
TEST_F(TrayTest, CopyLastDictationPutsTheKeptTextOnTheClipboard) {
  auto clipboard = std::make_shared<host::fake::FakeClipboard>();
  auto notifier = std::make_shared<host::fake::FakeNotifier>();
  auto kept = std::make_shared<sys::LastDictation>();
  app.services().manage<host::Clipboard>(clipboard);
  app.services().manage<host::Notifier>(notifier);
  app.services().manage(kept);
  ASSERT_TRUE(sys::build_tray(app));
  auto& on_menu = trays->tray("main")->setup().on_menu;
  // Polls up to 200 times at 10 ms, about two seconds, because the effect of a menu call may
  // arrive after the call has returned. The condition is asked once more at the end, so the answer
  // reflects the final state.
  auto wait_until = [](auto done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  on_menu(sys::kCopyLastDictationId);
  ASSERT_TRUE(wait_until([&] { return !notifier->notices().empty(); }));
  EXPECT_EQ(notifier->notices()[0].body, "No dictation yet");

  // Different text goes onto the clipboard first, so the later match can only come from the menu
  // action.
  ASSERT_TRUE(clipboard->write_text("copied while transcribing"));
  kept->keep("the dictated words");
  on_menu(sys::kCopyLastDictationId);
  // A read without a value counts as an empty text, so polling goes on instead of failing.
  EXPECT_TRUE(wait_until([&] { return clipboard->read_text().value_or("") == "the dictated words"; }));
  EXPECT_FALSE(app.exit_code());
}

TEST_F(TrayTest, StartFailsWithoutIdleIconOrWithABrokenOne) {
  fs::path icon = dir / "icons" / "tray-icon.png";
  fs::remove(icon);
  // The same app is used for both attempts, so the second one also shows that a failed start
  // doesn't block a later call from reading the icon again.
  auto missing = sys::build_tray(app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Tray icon file not found at: " + common::debug_quote(icon) + ". Ensure icons are bundled correctly.");
  EXPECT_TRUE(logs.contains("🔴 Tray icon not found at: " + common::debug_quote(icon)));

  write(icon, {'n', 'o', 't', ' ', 'p', 'n', 'g', '!', '!'});
  auto broken = sys::build_tray(app);
  ASSERT_FALSE(broken);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // decoder's own words after the prefix are left open.
  EXPECT_EQ(broken.error().rfind("Failed to decode tray icon: ", 0), 0u) << broken.error();
}

TEST_F(TrayTest, UpdateSwitchesPicturesAndKeepsTheOldOneOnFailure) {
  ASSERT_TRUE(sys::build_tray(app));
  auto tray = trays->tray("main");
  // No RecordingProbe is registered in this test, and the request for the recording picture is
  // then followed as it stands.
  ASSERT_TRUE(sys::update_tray_icon(app, true));
  EXPECT_EQ(tray->icon().pixels[0], 200);
  EXPECT_TRUE(logs.contains("🔵 ✓ Tray icon updated successfully to: tray-icon-recording.png"));
  ASSERT_TRUE(sys::update_tray_icon(app, false));
  ASSERT_TRUE(sys::update_tray_icon(app, false));  // idle again while idle: set again
  EXPECT_EQ(tray->icon().pixels[0], 10);

  fs::path recording = dir / "icons" / "tray-icon-recording.png";
  fs::remove(recording);
  auto r = sys::update_tray_icon(app, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Tray icon file not found at: " + common::debug_quote(recording));
  // A missing file is the first of three failures here; after each one the tray must still hold
  // the idle picture, red 10.
  EXPECT_EQ(tray->icon().pixels[0], 10);

  write(recording, {1, 2, 3});
  EXPECT_EQ(sys::update_tray_icon(app, true).error().rfind("Failed to decode tray icon: ", 0), 0u);
  // The fake refuses the next set. The new 4 by 4 picture is a valid one, so the update gets past
  // reading and decoding and fails at the very last step.
  tray->fail_next_set = "host refused";
  write(recording, make_png(4, 4, 99));
  EXPECT_EQ(sys::update_tray_icon(app, true).error(), "Failed to set tray icon: host refused");
  EXPECT_EQ(tray->icon().pixels[0], 10);
}

// The recording picture only while a recording runs: a start that failed, or the page's late
// "recording" call after a quick stop, leaves the tray idle.
TEST_F(TrayTest, RecordingPictureOnlyWhileARecordingRuns) {
  ASSERT_TRUE(sys::build_tray(app));
  auto tray = trays->tray("main");
  std::atomic<bool> running{false};
  // The probe holds a reference to the flag, so changing `running` changes its answer without
  // registering it again.
  app.services().manage(std::make_shared<sys::RecordingProbe>(sys::RecordingProbe{[&running] { return running.load(); }}));
  // Asking for the recording picture while nothing records is no error: the call succeeds and sets
  // the idle picture.
  ASSERT_TRUE(sys::update_tray_icon(app, true));
  EXPECT_EQ(tray->icon().pixels[0], 10);
  EXPECT_TRUE(logs.contains("🔵 No recording runs: the tray shows the idle picture"));
  running = true;
  ASSERT_TRUE(sys::update_tray_icon(app, true));
  EXPECT_EQ(tray->icon().pixels[0], 200);
}

// Works without the fixture, so there are neither icons nor a tray; the error must name the
// missing tray and not a missing file.
TEST(TrayMissing, UpdateWithoutTrayFails) {
  host::fake::FakeApp app;
  testing_support::LogCapture logs;
  EXPECT_EQ(sys::update_tray_icon(app, true).error(), "Tray not found");
  EXPECT_TRUE(logs.contains("🔴 Tray icon with id 'main' not found"));
}

}  // namespace
