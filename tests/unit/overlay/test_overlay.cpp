/*
 * Drives the recording overlay against a fake application and a fake panel host, so that
 * placement, visibility, events and log lines can be checked without a display. Most tests first
 * build the panel, which also registers the shared panel state, then call show, hide or level
 * functions that queue their work for the main thread. The tests pause or drain that thread to
 * tell what happens at once from what happens later. Two tests need no fixture application: the
 * position arithmetic and the decibel scale.
 */
#include <gtest/gtest.h>

#include <future>

#include "host/fake/fake_app.hpp"
#include "host/fake/fake_platform.hpp"
#include "ipc/command_table.hpp"
#include "overlay/overlay.hpp"
#include "tests/support/log_capture.hpp"

using namespace std::chrono_literals;

// The panel is 150 by 40 before scaling and sits 35 below the top edge. At scale 2.0 it is 300
// wide, so x is (3024 - 300) / 2 = 1362 and y is 35 * 2 = 70. On the third monitor x is 1920 +
// (1920 - 187.5) / 2 = 2786.25 and y is 100 + 43.75 = 143.75, both cut to whole pixels. The
// monitor's own origin has to be added, and it may be negative.
TEST(PanelPosition, CentredNearTheTopOfTheMonitor) {
  struct Case {
    host::Monitor monitor;
    std::pair<int32_t, int32_t> expected;
  } cases[] = {
      {{0, 0, 3024, 1964, 2.0}, {1362, 70}},
      {{-1365, 0, 1365, 768, 1.0}, {-757, 35}},  // -757.5 truncates toward zero
      {{1920, 100, 1920, 1080, 1.25}, {2786, 143}},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay::panel_position(c.monitor), c.expected);
}

class OverlayTest : public ::testing::Test {
 protected:
  // The monitor and the host must be in place before a test calls init, which takes both from
  // here.
  void SetUp() override {
    panels->monitor = host::Monitor{0, 0, 3024, 1964, 2.0};
    app.services().manage<host::PanelHost>(panels);
  }
  // Gives null until init has succeeded, which the build failure test relies on.
  std::shared_ptr<overlay::PanelState> state() { return app.services().get<overlay::PanelState>(); }

  host::fake::FakeApp app;
  std::shared_ptr<host::fake::FakePanelHost> panels = std::make_shared<host::fake::FakePanelHost>();
  testing_support::LogCapture logs;
};

TEST_F(OverlayTest, InitBuildsHiddenPlacedPanel) {
  ASSERT_TRUE(overlay::init_recording_overlay(app));
  auto panel = panels->last;
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->label(), "recording-overlay");
  EXPECT_EQ(panels->last_page, "recording-overlay/index.html");
  EXPECT_EQ(panels->last_title, "Recording");
  EXPECT_EQ(panels->last_options.level, 4);
  EXPECT_EQ(panels->last_options.corner_radius, 20.0);
  EXPECT_FALSE(panel->is_visible());
  EXPECT_FALSE(panel->decorations);
  EXPECT_FALSE(panel->resizable);
  // The size is given unscaled while the position is in physical pixels, hence 150 wide here but
  // an x worked out from 300.
  EXPECT_EQ(panel->size, (std::pair<double, double>{150.0, 40.0}));
  EXPECT_EQ(panel->position, (std::pair<int32_t, int32_t>{1362, 70}));
  EXPECT_TRUE(state());
}

TEST_F(OverlayTest, BuildFailureIsLoggedAndReturned) {
  panels->fail_build = "no display";
  auto r = overlay::init_recording_overlay(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no display");
  EXPECT_TRUE(logs.contains("🔴 Failed to build overlay panel: no display"));
  // A failed build must leave no state registered.
  EXPECT_FALSE(state());
}

TEST_F(OverlayTest, CommandsHandOffToTheMainThread) {
  ASSERT_TRUE(overlay::init_recording_overlay(app));
  ipc::TaskRuntime runtime;
  ipc::CommandTable table(runtime);
  overlay::register_overlay_commands(table);
  auto invoke = [&](const char* name, ipc::Json args) {
    // The reply callback fills a promise on this stack frame, so the frame has to stay until the
    // reply has come; get() sees to that. It also means a command that waited for the paused main
    // thread would hang the test here.
    std::promise<ipc::Reply> p;
    ipc::dispatch_or_reject(table, {name, std::move(args), false, "main", [&](ipc::Reply r) { p.set_value(r); }}, app);
    return p.get_future().get();
  };
  app.pause_main(true);  // the commands must answer without waiting for the main thread
  EXPECT_EQ(invoke("show_recording_overlay", ipc::Json::object()).value(), nullptr);
  // The command has replied, but the panel changes once the queued work runs after the pause.
  EXPECT_FALSE(panels->last->is_visible());
  app.pause_main(false);
  app.drain_main();
  EXPECT_TRUE(panels->last->is_visible());

  EXPECT_EQ(invoke("update_audio_level", ipc::Json{{"level", 0.25}}).value(), nullptr);
  // Negative levels go through unclamped, as the third event shows. The text level in the next
  // call is rejected and sends no event, which leaves three in all.
  EXPECT_EQ(invoke("update_audio_level", ipc::Json{{"level", -0.2}}).value(), nullptr);
  EXPECT_FALSE(invoke("update_audio_level", ipc::Json{{"level", "loud"}}));
  app.drain_main();
  auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  // Shown for recording: the page drops any message it still showed.
  EXPECT_EQ(events[0].name, "panel-state");
  EXPECT_EQ(events[0].payload.dump(), R"({"state":"recording"})");
  EXPECT_EQ(events[1].name, "audio-level");
  EXPECT_EQ(events[1].payload.dump(), "0.25");
  EXPECT_EQ(events[2].payload.dump(), "-0.2");

  invoke("hide_recording_overlay", ipc::Json::object());
  // Hiding a hidden panel counts as success and logs the same line again.
  invoke("hide_recording_overlay", ipc::Json::object());
  app.drain_main();
  EXPECT_FALSE(panels->last->is_visible());
  EXPECT_EQ(logs.count("🟣 ✓ Recording overlay hidden"), 2u);
}

// Levels run linearly from -60 dBFS at 0 to 0 dBFS at 1. A constant 3277 is about a tenth of
// 32768, so -20 dB, and (-20 + 60) / 60 = 2/3. A constant 20 lies near -64 dB and is held at 0.
// The full scale case uses -32768, whose magnitude does not fit in int16_t, so the sum must be
// done in a wider type.
TEST(InputLevel, DecibelScaleFromSilenceToFullScale) {
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    float level;
  };
  auto constant = [](int16_t v) { return std::vector<int16_t>(480, v); };
  for (const auto& c : std::vector<Case>{{"no samples", {}, 0.0f},
                                         {"silence", constant(0), 0.0f},
                                         {"below -60 dBFS", constant(20), 0.0f},
                                         {"-20 dBFS", constant(3277), 2.0f / 3.0f},
                                         {"full scale", constant(-32768), 1.0f}}) {
    EXPECT_NEAR(overlay::input_level(c.samples), c.level, 0.001f) << c.name;
  }
}

TEST_F(OverlayTest, LevelFeedSendsUntilTheRecordingEnds) {
  ASSERT_TRUE(overlay::init_recording_overlay(app));
  std::atomic<int> asked{0};
  std::promise<void> ended;
  overlay::feed_audio_level(app, state(), [&]() -> std::optional<float> {
    int n = ++asked;
    if (n > 3) {
      // Guarded because setting a promise twice throws, which would hide the plain count failure
      // below if the feed asked a fifth time.
      if (n == 4) ended.set_value();
      return std::nullopt;
    }
    return 0.25f * static_cast<float>(n);
  });
  ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  // Leaves time for several more ticks, so a feed that failed to stop would raise the count.
  std::this_thread::sleep_for(3 * overlay::kLevelInterval);
  app.drain_main();
  EXPECT_EQ(asked, 4);  // not asked again once it said the recording ended
  std::vector<std::string> sent;
  for (const auto& e : app.events()) sent.push_back(e.name + "=" + e.payload.dump());
  EXPECT_EQ(sent, (std::vector<std::string>{"audio-level=0.25", "audio-level=0.5", "audio-level=0.75"}));
}

TEST_F(OverlayTest, HideAckArrivesOnceHiddenOrTimesOutWhenTheMainThreadIsBusy) {
  ASSERT_TRUE(overlay::init_recording_overlay(app));
  overlay::HandoffLog log{"app_lib::hotkey_recording::commands", "🔴 Failed to hide recording overlay: {}"};
  EXPECT_EQ(overlay::hide_overlay_and_ack(app, state(), log).wait_for(2s), std::future_status::ready);

  app.pause_main(true);
  auto late = overlay::hide_overlay_and_ack(app, state(), log);
  // Timing out gives up the wait, not the hide: the same future becomes ready after the pause
  // ends.
  EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout);
  app.pause_main(false);
  EXPECT_EQ(late.wait_for(2s), std::future_status::ready);
}

// Chained dictations: one still transcribing when the next recording starts leaves the panel to
// the newer recording (neither its hide nor its failure takes it away), and the ack still comes.
TEST_F(OverlayTest, AFinishingDictationLeavesThePanelToANewerRecording) {
  ASSERT_TRUE(overlay::init_recording_overlay(app));
  overlay::HandoffLog log{"app_lib::hotkey_recording::commands", "🔴 Failed to hide recording overlay: {}"};
  // Each show hands back a number for that recording. Later calls carry it, and one with an
  // outdated number changes nothing on the panel.
  const uint64_t first = overlay::show_overlay_on_main_thread(app, state(), log);
  overlay::show_transcribing_on_main_thread(app, state(), first);
  app.drain_main();
  const uint64_t second = overlay::show_overlay_on_main_thread(app, state(), log);
  EXPECT_NE(first, second);
  overlay::show_transcribing_on_main_thread(app, state(), first);
  overlay::report_failure(app, state(), first, {"Paste failed", "Failed to paste"});
  // This hide is queued last, so its ack also tells that the two stale calls before it have run.
  // The events can then be read without a drain.
  EXPECT_EQ(overlay::hide_overlay_and_ack(app, state(), log, first).wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(panels->last->is_visible());
  std::vector<std::string> sent;
  for (const auto& e : app.events()) sent.push_back(e.payload.dump());
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"state":"recording"})", R"({"state":"transcribing"})",
                                            R"({"state":"recording"})"}));

  EXPECT_EQ(overlay::hide_overlay_and_ack(app, state(), log, second).wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(panels->last->is_visible());
}

TEST_F(OverlayTest, PoisonedStateIsReportedOnTheMainThread) {
  ASSERT_TRUE(overlay::init_recording_overlay(app));
  try {
    // The lock must be a named variable: it has to be held while the exception unwinds, as that is
    // what poisons it.
    auto lock = state()->panel.lock();
    throw std::runtime_error("boom");
  } catch (...) {
  }
  auto r = overlay::hide_panel_internal(*state());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to lock panel state: poisoned lock: another task failed inside");
  // The direct call returns the error, but here nobody waits for a result, so the failure is put
  // into the given log format instead.
  overlay::hide_overlay_on_main_thread(app, state(), {"app_lib::overlay::commands", "🔴 Failed to hide panel: {}"});
  app.drain_main();
  EXPECT_TRUE(logs.contains("🔴 Failed to hide panel: Failed to lock panel state: poisoned lock: another task failed inside"));
}

// Without a panel, show and hide report an error, while a level update succeeds and sends nothing.
TEST(OverlayEmpty, EmptyStateRefusesShowButLevelIsSilent) {
  host::fake::FakeApp app;
  overlay::PanelState empty;
  EXPECT_EQ(overlay::show_panel_internal(empty).error(), "Panel not initialized");
  EXPECT_EQ(overlay::hide_panel_internal(empty).error(), "Panel not initialized");
  EXPECT_TRUE(overlay::update_audio_level_internal(app, empty, 0.5f));
  EXPECT_TRUE(app.events().empty());
}
