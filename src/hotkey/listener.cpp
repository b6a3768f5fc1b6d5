#include "hotkey/listener.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/debug_quote.hpp"
#include "common/log.hpp"

namespace hotkey {

namespace {

using N = KeyCode::Name;
constexpr KeyCode kOption = KeyCode::named(N::Option);
constexpr KeyCode kRightOption = KeyCode::named(N::RightOption);

std::shared_ptr<spdlog::logger> hotkey_log() { return common::logger("app_lib::hotkey"); }

bool contains(const std::vector<KeyCode>& keys, KeyCode key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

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

// Emits the events in the order the key callback produced them, off the callback's thread, so
// a slow emit never delays key handling and a quick tap's stop never overtakes its start.
class SerialEmitter {
 public:
  explicit SerialEmitter(host::App& app) : app_(app), worker_([this] { run(); }) {}
  ~SerialEmitter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }

  void post(const char* event) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(event);
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      const char* event = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        app_.emit(event, nullptr);
      } catch (const std::exception& e) {
        hotkey_log()->error("🔴 Failed to emit {}: {}", event, e.what());
      }
      lock.lock();
    }
  }

  host::App& app_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<const char*> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

void hotkey_listener_thread(host::App& app, host::KeyListener& listener, const GlobalHotkeyConfig& config) {
  hotkey_log()->info("🎹 Hotkey listener started (default combination: Right Command + Right Option)");
  SerialEmitter emitter(app);
  std::mutex state_mutex;
  HotkeyState state;

  auto result = listener.listen([&](const host::KeyEvent& event) {
    const HotkeyConfig current = config.get();
    std::lock_guard lock(state_mutex);
    switch (handle_key_event(event, current, state)) {
      case ComboEdge::start: emitter.post(kStartRecordingEvent); break;
      case ComboEdge::stop: emitter.post(kStopRecordingEvent); break;
      case ComboEdge::none: break;
    }
  });
  if (!result) hotkey_log()->error("🔴 Hotkey listener failed: {}", common::debug_quote(result.error()));
}

}  // namespace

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
  if (!listener || !config) {
    hotkey_log()->error("🔴 Hotkey listener failed: {}",
                 listener ? "no hotkey configuration registered" : "no key listener available");
    done.set_value();
    return finished;
  }
  std::thread([&app, listener, config, done = std::move(done)]() mutable {
    hotkey_listener_thread(app, *listener, *config);
    done.set_value();
  }).detach();
  return finished;
}

}  // namespace hotkey
