/*
 * Follows which keys of the configured combination are down and turns that into start and stop
 * edges. A detached thread runs the platform listener; each key event goes through
 * handle_key_event with a fresh copy of the configuration, and an edge is passed to
 * DictationHotkey as a keyboard press or release. When the platform listener returns, the events
 * still queued are drained before the future becomes ready.
 */
#include "hotkey/listener.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/debug_quote.hpp"
#include "common/log.hpp"
#include "hotkey/signals.hpp"

namespace hotkey {

namespace {

using N = KeyCode::Name;
constexpr KeyCode kOption = KeyCode::named(N::Option);
constexpr KeyCode kRightOption = KeyCode::named(N::RightOption);

std::shared_ptr<spdlog::logger> hotkey_log() { return common::logger("app_lib::hotkey"); }

bool contains(const std::vector<KeyCode>& keys, KeyCode key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A right Option event counts for a configured Option. The reverse case is left out:
// parse_key_name turns the right-hand spellings into Option too, so it does not yield RightOption.
bool matches(KeyCode key, const std::vector<KeyCode>& configured) {
  return contains(configured, key) || (key == kRightOption && contains(configured, kOption));
}

bool is_held(KeyCode key, const std::set<KeyCode>& pressed) {
  if (pressed.contains(key)) return true;
  if (key == kOption) return pressed.contains(kRightOption);
  if (key == kRightOption) return pressed.contains(kOption);
  return false;
}

std::string to_debug_string(const std::set<KeyCode>& keys) {
  std::vector<std::string> names;
  for (auto key : keys) names.push_back(host::to_debug_string(key));
  return fmt::format("{{{}}}", fmt::join(names, ", "));
}

void hotkey_listener_thread(DictationHotkey& hotkey, host::KeyListener& listener, const GlobalHotkeyConfig& config) {
  // The combination in force: a saved one was loaded before the listener starts.
  const std::string description = config.get().description;
  if (description == HotkeyConfig::default_config().description) {
    hotkey_log()->info("🎹 Hotkey listener started (default combination: Right Super + Alt)");
  } else {
    hotkey_log()->info("🎹 Hotkey listener started (combination: {})", description);
  }
  std::mutex state_mutex;
  HotkeyState state;

  auto result = listener.listen([&](const host::KeyEvent& event) {
    // One copy serves the whole step, so a change made meanwhile cannot mix old and new keys.
    const HotkeyConfig current = config.get();
    std::lock_guard lock(state_mutex);
    switch (handle_key_event(event, current, state)) {
      case ComboEdge::start: hotkey.signal(host::HotkeySignal::press, SignalSource::keyboard); break;
      case ComboEdge::stop: hotkey.signal(host::HotkeySignal::release, SignalSource::keyboard); break;
      case ComboEdge::none: break;
    }
  });
  if (!result) hotkey_log()->error("🔴 Hotkey listener failed: {}", common::debug_quote(result.error()));
  // Runs before the promise is fulfilled, so that a ready future means the queued events have been
  // emitted.
  hotkey.drain();
}

}  // namespace

// With RightCommand and Option configured: right Super down gives none, right Alt down completes
// the set through is_held and gives start, the first of the two to come up gives stop, and the
// second gives none. Keys outside the combination leave the state untouched, so holding extra ones
// does not matter.
ComboEdge handle_key_event(const host::KeyEvent& event, const HotkeyConfig& config, HotkeyState& state) {
  const KeyCode key = event.key;
  const auto& required = config.parsed_keys;
  if (!matches(key, required)) return ComboEdge::none;
  auto log = hotkey_log();
  // The debug lines are off at the program's level; skip building their texts then.
  const bool debug = log->should_log(spdlog::level::debug);

  if (event.kind == host::KeyEvent::Kind::press) {
    if (debug)
      log->debug("🎹 Hotkey key pressed: {} (config: {})", host::to_debug_string(key), to_debug_string(required));
    state.pressed_keys.insert(key);
    const bool all_held =
        std::all_of(required.begin(), required.end(), [&](KeyCode k) { return is_held(k, state.pressed_keys); });
    // combo_active makes one hold give one start: repeated press events of a held key find it set
    // and end here.
    if (!all_held || state.combo_active) return ComboEdge::none;
    log->info("🎹 ✓ Hotkey combo detected - Starting recording (pressed: {}, required: {})",
                to_debug_string(state.pressed_keys), to_debug_string(required));
    state.combo_active = true;
    return ComboEdge::start;
  }

  if (debug) log->debug("🎹 Hotkey key released: {}", host::to_debug_string(key));
  state.pressed_keys.erase(key);
  // Releasing either Option key releases both.
  if (key == kOption) state.pressed_keys.erase(kRightOption);
  if (key == kRightOption) state.pressed_keys.erase(kOption);
  const bool one_missing = std::any_of(required.begin(), required.end(),
                                       [&](KeyCode k) { return !state.pressed_keys.contains(k); });
  if (!one_missing || !state.combo_active) return ComboEdge::none;
  log->info("🎹 ✓ Hotkey released - Stopping recording");
  state.combo_active = false;
  return ComboEdge::stop;
}

std::shared_future<void> start_hotkey_listener(host::App& app) {
  std::promise<void> done;
  auto finished = done.get_future().share();
  auto listener = app.services().get<host::KeyListener>();
  auto config = app.services().get<GlobalHotkeyConfig>();
  auto hotkey = app.services().get<DictationHotkey>();
  // One already registered is reused, so key presses are merged with the signals other sources
  // give it.
  if (!hotkey) {
    hotkey = std::make_shared<DictationHotkey>(app);
    app.services().manage(hotkey);
  }
  if (!listener || !config) {
    hotkey_log()->error("🔴 Hotkey listener failed: {}",
                 listener ? "no hotkey configuration registered" : "no key listener available");
    // Fulfilled at once, since no thread will be started to do it and a waiter would block for
    // good.
    done.set_value();
    return finished;
  }
  // The detached thread outlives this call, so it shares ownership of the three services. The
  // lambda is mutable because set_value changes the promise it has taken over.
  std::thread([hotkey, listener, config, done = std::move(done)]() mutable {
    hotkey_listener_thread(*hotkey, *listener, *config);
    done.set_value();
  }).detach();
  return finished;
}

}  // namespace hotkey
