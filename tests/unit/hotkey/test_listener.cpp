/*
 * Drives the hotkey state machine, and the listener thread around it, with key events written as
 * short text scripts. run() feeds a script straight to handle_key_event with one carried state,
 * while ScriptedKeyListener delivers it through the interface that start_hotkey_listener uses. The
 * listener tests register the configuration and the key listener as app services first, then
 * start, feed and stop, and read the emitted events or log lines only after the returned future is
 * ready.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>

#include "host/fake/fake_app.hpp"
#include "hotkey/listener.hpp"
#include "log_texts.hpp"

namespace {

using hotkey::ComboEdge;
using hotkey::HotkeyConfig;
using hotkey::KeyCode;
using N = KeyCode::Name;

// Short names for scripts. "x" is tested before the single letters, so it means an unknown key and
// the letter x cannot be written. A mistyped token throws, so it cannot pass as a silent no-op.
KeyCode key_named(const std::string& s) {
  if (s == "rc") return KeyCode::named(N::RightCommand);
  if (s == "lc") return KeyCode::named(N::LeftCommand);
  if (s == "o") return KeyCode::named(N::Option);
  if (s == "ro") return KeyCode::named(N::RightOption);
  if (s == "ctl") return KeyCode::named(N::LeftControl);
  if (s == "x") return KeyCode::unknown(200);
  if (s.size() == 1) return KeyCode::letter(s[0]);
  throw std::invalid_argument(s);
}

// "+rc +o -o" -> press RightCommand, press Option, release Option.
std::vector<host::KeyEvent> script(const std::string& text) {
  std::vector<host::KeyEvent> out;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    // Anything but a plus sign counts as a release.
    auto kind = token[0] == '+' ? host::KeyEvent::Kind::press : host::KeyEvent::Kind::release;
    out.push_back({kind, key_named(token.substr(1))});
  }
  return out;
}

HotkeyConfig config_of(std::vector<std::string> names) {
  // Throws if no name parses, so a bad test configuration ends the test at once. The description
  // is always "test".
  return HotkeyConfig::from_names("test", std::move(names)).value();
}

// The sent events, one letter each: S start, E stop.
std::string run(const HotkeyConfig& config, const std::string& events) {
  hotkey::HotkeyState state;
  std::string edges;
  for (const auto& ev : script(events)) {
    // The state lives across the whole script, so each edge depends on all the events before it.
    switch (hotkey::handle_key_event(ev, config, state)) {
      case ComboEdge::start: edges += 'S'; break;
      case ComboEdge::stop: edges += 'E'; break;
      case ComboEdge::none: break;
    }
  }
  return edges;
}

TEST(HotkeyStateMachine, EventSequences) {
  const auto def = HotkeyConfig::default_config();
  const auto cmd_a = config_of({"Right Command", "A"});
  const auto twice_a = config_of({"a", "A"});
  struct Case {
    // A reference, so the configurations above must stay alive as long as the table; they are
    // locals of the same test.
    const HotkeyConfig& config;
    const char* events;
    const char* edges;
  };
  const Case cases[] = {
      {def, "+rc +o", "S"},
      {def, "+o +rc", "S"},
      {def, "+rc +ro", "S"},                    // right Option stands for Option
      {def, "+rc +o -rc -o", "SE"},             // the second release sends nothing
      {def, "+rc +ro -ro -rc", "SE"},
      {def, "+lc +o", ""},                      // left Command does not match
      {def, "+rc +o +o +o +rc", "S"},           // repeats while active
      {def, "+rc +o +x -x +lc -lc", "S"},       // other keys neither start nor stop
      {def, "+rc +o +ro -o", "SE"},             // releasing one Option releases both
      {def, "+rc +o +ro -o +o", "SES"},         // pressing it again restarts
      {def, "+rc +o +ro -o -ro +o", "SES"},
      {def, "+rc -rc +o -o", ""},               // never complete
      {def, "-rc -o +rc", ""},                  // stray releases
      {def, "+rc +o -o +o -rc +rc", "SESES"},
      {cmd_a, "+a +rc", "S"},
      {cmd_a, "+rc +o", ""},
      {twice_a, "+a -a +a", "SES"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.config, c.events), c.edges) << c.events;
}

TEST(HotkeyStateMachine, ConfigurationChangeKeepsHeldKeys) {
  hotkey::HotkeyState state;
  const auto def = HotkeyConfig::default_config();
  for (auto& ev : script("+rc +o")) hotkey::handle_key_event(ev, def, state);
  EXPECT_TRUE(state.combo_active);
  // The next event is judged by the new configuration, on the carried-over state.
  const auto ctl = config_of({"ctrl", "right command"});
  // Option is not part of the new combination, so its release ends nothing and the combination
  // stays active. Right Command belongs to both, so letting it go sends the stop.
  EXPECT_EQ(hotkey::handle_key_event(script("-o")[0], ctl, state), ComboEdge::none);
  EXPECT_EQ(hotkey::handle_key_event(script("-rc")[0], ctl, state), ComboEdge::stop);
}

// A key listener driven by the test: listen() delivers the queued events on the listener
// thread until stop().
class ScriptedKeyListener : public host::KeyListener {
 public:
  explicit ScriptedKeyListener(std::string fail_with = {}) : fail_with_(std::move(fail_with)) {}

  // Blocks its caller until stop(), or returns the configured error at once. Events still queued
  // at stop() are delivered first, since the loop leaves only when the queue is empty.
  std::expected<void, std::string> listen(std::function<void(const host::KeyEvent&)> on_event) override {
    if (!fail_with_.empty()) return std::unexpected(fail_with_);
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return {};
      auto ev = queue_.front();
      // The callback runs without the lock, so feed() and stop() can be called from the test's
      // thread while an event is being handled.
      lock.unlock();
      on_event(ev);
      lock.lock();
      // Removed only after the callback has returned. feed() takes an empty queue to mean that its
      // events are handled, which would be untrue if the event were popped before the call.
      queue_.pop_front();
      cv_.notify_all();
    }
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    // The flag is never cleared, so a listen() that begins after stop() still returns once the
    // queue is empty. The start-line test needs this, as its empty feed may return before the
    // listener thread has begun.
    stopped_ = true;
    cv_.notify_all();
  }
  // Queues the events and waits until the listener has handled them. Some thread must be in
  // listen() or about to enter it, or a script with events would block here for good.
  void feed(const std::string& events) {
    std::unique_lock lock(mutex_);
    for (auto& ev : script(events)) queue_.push_back(ev);
    cv_.notify_all();
    cv_.wait(lock, [&] { return queue_.empty(); });  // every event handled
  }

 private:
  std::string fail_with_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<host::KeyEvent> queue_;
  bool stopped_ = false;
};

// Reduces the events to their names and checks on the way that none carries a payload.
std::vector<std::string> names(const std::vector<host::fake::EmittedEvent>& events) {
  std::vector<std::string> out;
  for (auto& e : events) {
    EXPECT_TRUE(e.payload.is_null());
    out.push_back(e.name);
  }
  return out;
}

TEST(HotkeyListener, EmitsInOrderAndFollowsConfigurationChanges) {
  host::fake::FakeApp app;
  auto config = std::make_shared<hotkey::GlobalHotkeyConfig>();
  auto listener = std::make_shared<ScriptedKeyListener>();
  app.services().manage(config);
  app.services().manage<host::KeyListener>(listener);

  auto done = hotkey::start_hotkey_listener(app);
  // Gives one start and one stop. The last +rc repeats a key already held, and Option is up by
  // then, so nothing restarts.
  listener->feed("+rc +o -o +rc");
  // Safe to swap here because feed() has returned: the earlier events were judged by the old
  // configuration, the next ones will be by the new.
  config->set(config_of({"Right Control", "a"}));
  listener->feed("+rc +o -o");  // the old combination no longer counts
  config->set(config_of({"ctrl", "a"}));
  // Completes Control + a and lets go of Control, which adds the second start and stop to the
  // expected list.
  listener->feed("+ctl +a -ctl");
  listener->stop();
  // A bounded wait, so a listener that fails to end is reported as a failure. Once the future is
  // ready, no more events are being emitted.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  EXPECT_EQ(names(app.events()), (std::vector<std::string>{"hotkey-start-recording", "hotkey-stop-recording",
                                                            "hotkey-start-recording", "hotkey-stop-recording"}));
}

TEST(HotkeyListener, QuickTapsKeepStartBeforeStop) {
  host::fake::FakeApp app;
  auto listener = std::make_shared<ScriptedKeyListener>();
  app.services().manage(std::make_shared<hotkey::GlobalHotkeyConfig>());
  app.services().manage<host::KeyListener>(listener);
  auto done = hotkey::start_hotkey_listener(app);
  std::string taps;
  // Each tap completes the combination once and breaks it once; the final -rc sends nothing. So
  // 200 taps must give exactly 400 events, starts at the even places.
  for (int i = 0; i < 200; ++i) taps += "+rc +o -o -rc ";
  listener->feed(taps);
  listener->stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto sent = names(app.events());
  ASSERT_EQ(sent.size(), 400u);
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(sent[i], i % 2 ? "hotkey-stop-recording" : "hotkey-start-recording") << i;
}

TEST(HotkeyListener, FailureToListenIsLoggedAndSendsNothing) {
  testing_support::LogCapture logs;
  host::fake::FakeApp app;
  app.services().manage(std::make_shared<hotkey::GlobalHotkeyConfig>());
  app.services().manage<host::KeyListener>(std::make_shared<ScriptedKeyListener>("cannot open display"));
  auto done = hotkey::start_hotkey_listener(app);
  // Nobody calls stop() here: the future must become ready because listen() itself returned with
  // an error.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(app.events().empty());
  auto errors = testing_support::texts(logs, spdlog::level::err, "app_lib::hotkey");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "🔴 Hotkey listener failed: \"cannot open display\"");
  auto info = testing_support::texts(logs, spdlog::level::info, "app_lib::hotkey");
  ASSERT_FALSE(info.empty());
  // The start line is logged even when listening fails.
  EXPECT_TRUE(info[0].starts_with("🎹")) << info[0];
}

// The start line names the combination in force: a saved one, not the default.
TEST(HotkeyListener, TheStartLineNamesTheCombinationInForce) {
  for (bool saved : {false, true}) {
    testing_support::LogCapture logs;
    host::fake::FakeApp app;
    auto config = std::make_shared<hotkey::GlobalHotkeyConfig>();
    if (saved) config->set(config_of({"Left Control", "D"}));
    app.services().manage(config);
    auto listener = std::make_shared<ScriptedKeyListener>();
    app.services().manage<host::KeyListener>(listener);
    auto done = hotkey::start_hotkey_listener(app);
    // An empty script adds no events, so only the start line matters in this test.
    listener->feed("");
    listener->stop();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A saved combination is named by its description, which config_of() sets to "test", so the
    // line must read "(combination: test)". The default has a wording of its own.
    const std::string line = saved ? "🎹 Hotkey listener started (combination: " + config->get().description + ")"
                                   : "🎹 Hotkey listener started (default combination: Right Super + Alt)";
    EXPECT_TRUE(logs.contains(line)) << line;
  }
}

}  // namespace
