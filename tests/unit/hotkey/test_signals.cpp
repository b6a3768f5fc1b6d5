/*
 * Signals about one hotkey can arrive from several sources, and these tests pin down how they are
 * merged into single starts and stops. The first group feeds SignalMerge scripted signals with
 * explicit times, so no real waiting is involved. The second drives DictationHotkey, which takes
 * signals both directly and from its routes, and looks at the events that reach the fake app, the
 * wait for a held key and the handling of routes that fail to bind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/fake/fake_app.hpp"
#include "hotkey/signals.hpp"
#include "scripted_route.hpp"

namespace {

using hotkey::MergedEdge;
using hotkey::SignalMerge;
using hotkey::SignalSource;
using host::HotkeySignal;
using namespace std::chrono_literals;

// One signal and the edge it must produce. The time is an offset from a common origin, and the
// rows list their steps in ascending order because the merge keeps state from one step to the
// next.
struct Step {
  int at_ms;
  HotkeySignal signal;
  SignalSource source;
  MergedEdge expected;
};

constexpr auto P = HotkeySignal::press, R = HotkeySignal::release, T = HotkeySignal::toggle;
constexpr auto K = SignalSource::keyboard, D = SignalSource::desktop, C = SignalSource::command_line;
constexpr auto start = MergedEdge::start, stop = MergedEdge::stop, none = MergedEdge::none;

// Which source speaks matters as much as the time. After a release at 100 ms seen by the keyboard,
// a desktop press at 160 ms is the same press reported late and gives none, while a desktop press
// 1100 ms after a release starts a new recording. From a single source even a press 30 ms after
// the release is new. The exact length of the window between these values is not fixed here.
TEST(SignalMerge, OnePressStartsOneRecordingWhoeverSawIt) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"press and release", {{0, P, D, start}, {900, R, D, stop}}},
      {"held key repeats its activation", {{0, P, D, start}, {60, P, D, none}, {120, P, D, none}, {900, R, D, stop}}},
      {"both see the press and the release",
       {{0, P, K, start}, {15, P, D, none}, {900, R, K, stop}, {910, R, D, none}}},
      {"the second source sees the press only after the first saw the release",
       {{0, P, K, start}, {100, R, K, stop}, {160, P, D, none}, {170, R, D, none}}},
      {"a quick tap is stopped by whichever source sees its release", {{0, P, K, start}, {40, R, D, stop}}},
      {"a new press from another source later is a new recording",
       {{0, P, K, start}, {900, R, K, stop}, {2000, P, D, start}, {2900, R, D, stop}}},
      {"quick taps from one source", {{0, P, D, start}, {30, R, D, stop}, {60, P, D, start}, {90, R, D, stop}}},
      {"release while idle", {{0, R, D, none}, {10, R, K, none}}},
      {"toggle mode", {{0, T, C, start}, {3000, T, C, stop}, {5000, T, C, start}}},
      {"a toggle for the press another source already started is ignored",
       {{0, P, K, start}, {50, T, C, none}, {900, R, K, stop}}},
      {"command line start and stop", {{0, P, C, start}, {10, P, C, none}, {2000, R, C, stop}, {2010, R, C, none}}},
  };
  for (const auto& c : cases) {
    // A new merge for each row, so that a recording left running by one case, such as the last
    // toggle, cannot affect the next.
    SignalMerge merge;
    const auto origin = SignalMerge::Clock::now();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(merge.on_signal(s.signal, s.source, origin + std::chrono::milliseconds(s.at_ms)), s.expected)
          << c.what << ", step " << i;
    }
  }
}

// While the hotkey editor captures keys nothing starts, but a running recording still stops;
// only a recording started by a press holds its keys.
TEST(SignalMerge, PauseStopsStartsAndHoldFollowsThePress) {
  struct Case {
    const char* what;
    bool paused_from_step;  // pause before this step index
    // Zero-based: 0 pauses before the first signal, 1 lets the first step start a recording and
    // pauses only then.
    size_t pause_at;
    std::vector<Step> steps;
  } cases[] = {
      {"paused: a press and a toggle start nothing", true, 0, {{0, P, K, none}, {500, R, K, none}, {900, T, C, none}}},
      {"a recording running at the pause still stops", true, 1, {{0, P, D, start}, {900, R, D, stop}}},
      {"a toggle's recording still stops", true, 1, {{0, T, C, start}, {900, T, C, stop}}},
  };
  for (const auto& c : cases) {
    SignalMerge merge;
    const auto origin = SignalMerge::Clock::now();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // The pause applies to this step and the ones after it, since the loop does not lift it
      // again.
      if (c.paused_from_step && i == c.pause_at) merge.set_paused(true);
      const Step& s = c.steps[i];
      EXPECT_EQ(merge.on_signal(s.signal, s.source, origin + std::chrono::milliseconds(s.at_ms)), s.expected)
          << c.what << ", step " << i;
    }
  }
  // Lifting the pause must restore starts. The same merge then runs through a press and a toggle,
  // because only the press may report a held key, although both start a recording.
  SignalMerge merge;
  merge.set_paused(true);
  merge.set_paused(false);
  const auto origin = SignalMerge::Clock::now();
  EXPECT_EQ(merge.on_signal(P, K, origin), start);
  EXPECT_TRUE(merge.held());
  EXPECT_EQ(merge.on_signal(R, K, origin + 900ms), stop);
  EXPECT_FALSE(merge.held());
  EXPECT_EQ(merge.on_signal(T, C, origin + 2000ms), start);
  EXPECT_FALSE(merge.held()) << "a toggle holds no key";
}

// A paste waits for a held hotkey's release, and only as long as it is told.
TEST(DictationHotkey, WaitWhileHeldEndsAtTheRelease) {
  host::fake::FakeApp app;
  hotkey::DictationHotkey hub(app);
  // With no key held the wait succeeds at once, even with a zero time limit.
  EXPECT_TRUE(hub.wait_while_held(0ms));
  hub.signal(P, K);
  EXPECT_TRUE(hub.held());
  // The key is still down when the 50 ms run out, so false means the limit was reached, not that
  // the key was released.
  EXPECT_FALSE(hub.wait_while_held(50ms));
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    hub.signal(R, K);
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(hub.wait_while_held(10s));
  // The release comes after about 100 ms. Staying under 5 s, half the limit, shows that the
  // release ended the wait and not the 10 s timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // The thread uses the hub by reference, so it must have finished before the hub goes out of
  // scope.
  releaser.join();
  hub.drain();
}

TEST(DictationHotkey, RoutesAreBoundRebindAndReportWhyNot) {
  host::fake::FakeApp app;
  hotkey::DictationHotkey hub(app);
  auto working = std::make_shared<testing_support::ScriptedRoute>();
  auto failing = std::make_shared<testing_support::ScriptedRoute>("no portal on this session");
  const auto space = host::KeyCode::named(host::KeyCode::Name::Space);
  const auto super = host::KeyCode::named(host::KeyCode::Name::LeftCommand);
  hub.start_routes({working, failing}, {super, space});
  EXPECT_EQ(working->bound, (std::vector<host::KeyCode>{super, space}));

  // Five signals describe one press: the route's press, the listener's copy, a repeat from the
  // route, then two releases. Only the first press and the first release may get through, hence
  // two events.
  working->signal(P);
  hub.signal(P, K);  // the key listener saw the same press
  working->signal(P);
  working->signal(R);
  hub.signal(R, K);
  // Drain before reading the events, so that the list is complete when it is compared.
  hub.drain();
  std::vector<std::string> sent;
  for (const auto& e : app.events()) sent.push_back(e.name);
  EXPECT_EQ(sent, (std::vector<std::string>{"hotkey-start-recording", "hotkey-stop-recording"}));

  hub.rebind({space});
  auto status = hub.route_status();
  // Statuses come in the order the routes were given to start_routes: index 0 is the working one,
  // index 1 the failing one. A fatal assertion is needed here because the next lines index the
  // vector.
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].problem, "a modifier-only combination cannot be bound");
  EXPECT_EQ(status[1].problem, "no portal on this session");
  hub.rebind({super, space});
  EXPECT_EQ(hub.route_status()[0].problem, "");

  hub.stop_routes();
  // Stopping twice must reach the route once, so its counter stays at 1.
  hub.stop_routes();
  EXPECT_EQ(working->stops, 1);
  EXPECT_EQ(failing->stops, 0);  // never installed: nothing to remove
}

}  // namespace
