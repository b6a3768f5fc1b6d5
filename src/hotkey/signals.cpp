/*
 * Merges hotkey signals from the keyboard, the desktop's routes and the command line into one
 * recording state and sends the start and stop events. DictationHotkey::signal asks SignalMerge
 * for the edge and posts its event under the lock; the Emitter's worker thread then emits it with
 * no lock held. Routes are started, rebound and stopped outside the lock, because their callback
 * leads back into signal and would block on it.
 */
#include "hotkey/signals.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <thread>

#include "common/debug_quote.hpp"
#include "common/log.hpp"
#include "hotkey/listener.hpp"

namespace hotkey {

namespace {

std::shared_ptr<spdlog::logger> hotkey_log() { return common::logger("app_lib::hotkey"); }

const char* source_name(SignalSource source) {
  switch (source) {
    case SignalSource::keyboard: return "key listener";
    case SignalSource::desktop: return "desktop route";
    case SignalSource::command_line: return "command line";
  }
  return "?";
}

const char* signal_name(host::HotkeySignal signal) {
  switch (signal) {
    case host::HotkeySignal::press: return "press";
    case host::HotkeySignal::release: return "release";
    case host::HotkeySignal::toggle: return "toggle";
  }
  return "?";
}

}  // namespace

MergedEdge SignalMerge::on_signal(host::HotkeySignal signal, SignalSource source, Clock::time_point now) {
  // One key press can arrive through two sources. A signal from a different source soon after the
  // last change counts as its echo: when a keyboard press has started recording, a desktop toggle
  // inside kEchoWindow is ignored instead of stopping it. The same source is exempt, so two quick
  // toggles from it start and stop.
  const bool echo = changed_ && source != last_source_ && now - last_change_ < kEchoWindow;
  MergedEdge edge = MergedEdge::none;
  switch (signal) {
    case host::HotkeySignal::press:
      if (!active_ && !echo && !paused_) edge = MergedEdge::start;
      break;
    case host::HotkeySignal::release:
      // Neither echo nor pause blocks a release; otherwise a recording begun just before the pause
      // would go on after the key is up.
      if (active_) edge = MergedEdge::stop;
      break;
    case host::HotkeySignal::toggle:
      // While paused, a toggle can still stop a recording but not start one.
      if (!echo && (active_ || !paused_)) edge = active_ ? MergedEdge::stop : MergedEdge::start;
      break;
  }
  // Ignored signals leave the time and source alone, so echoes do not extend the window.
  if (edge != MergedEdge::none) {
    active_ = edge == MergedEdge::start;
    // A recording started by a toggle has no key holding it, so held_ stays false.
    held_ = active_ && signal == host::HotkeySignal::press;
    changed_ = true;
    last_source_ = source;
    last_change_ = now;
  }
  return edge;
}

// Emits the events in the order the sources produced them, off their threads, so a slow emit
// never delays key handling and a quick tap's stop never overtakes its start.
class DictationHotkey::Emitter {
 public:
  explicit Emitter(host::App& app) : app_(app), worker_([this] { run(); }) {}
  ~Emitter() {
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

  // Returns once every event posted so far has been emitted.
  void drain() {
    std::unique_lock lock(mutex_);
    // The event being emitted has already left the queue, so emitting_ is checked too. Called on
    // the worker thread during an emit, this would wait for good.
    drained_.wait(lock, [this] { return queue_.empty() && !emitting_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      const char* event = queue_.front();
      queue_.pop_front();
      emitting_ = true;
      lock.unlock();
      // An exception leaving the thread's function would end the program; here the failed event is
      // logged and the next one follows.
      try {
        app_.emit(event, nullptr);
      } catch (const std::exception& e) {
        hotkey_log()->error("🔴 Failed to emit {}: {}", event, e.what());
      }
      lock.lock();
      emitting_ = false;
      drained_.notify_all();
    }
  }

  host::App& app_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  // Holds pointers, not copies of the text, so post needs strings that outlive the queue, like the
  // two event constants.
  std::deque<const char*> queue_;
  bool emitting_ = false;
  bool stopping_ = false;
  // Declared last, so that the thread starts after the members run uses have been constructed.
  std::thread worker_;
};

DictationHotkey::DictationHotkey(host::App& app) : emitter_(std::make_unique<Emitter>(app)) {}

// The routes' callbacks hold this object's address, so the routes are stopped while its members
// still exist.
DictationHotkey::~DictationHotkey() { stop_routes(); }

void DictationHotkey::signal(host::HotkeySignal signal, SignalSource source) {
  std::lock_guard lock(mutex_);
  const MergedEdge edge = merge_.on_signal(signal, source, SignalMerge::Clock::now());
  if (source == SignalSource::keyboard && edge == MergedEdge::none && merge_.paused() &&
      signal == host::HotkeySignal::press) {
    hotkey_log()->info("🎹 Hotkey pressed while the settings page records a new combination - ignored");
  } else if (source != SignalSource::keyboard) {
    // The key listener logs its own combination lines.
    hotkey_log()->info("🎹 Hotkey {} from the {}{}", signal_name(signal), source_name(source),
                       edge == MergedEdge::start  ? " - Starting recording"
                       : edge == MergedEdge::stop ? " - Stopping recording"
                                                  : " - ignored");
  }
  // Posted under the lock, so the queue keeps the order in which the edges were decided.
  if (edge == MergedEdge::start) emitter_->post(kStartRecordingEvent);
  if (edge == MergedEdge::stop) emitter_->post(kStopRecordingEvent);
  if (edge != MergedEdge::none) hold_changed_.notify_all();
}

void DictationHotkey::drain() { emitter_->drain(); }

bool DictationHotkey::held() const {
  std::lock_guard lock(mutex_);
  return merge_.held();
}

// Returns true once no key holds the recording, at once if none does, and false when the limit
// runs out first.
bool DictationHotkey::wait_while_held(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return hold_changed_.wait_for(lock, limit, [this] { return !merge_.held(); });
}

void DictationHotkey::set_paused(bool paused) {
  std::lock_guard lock(mutex_);
  if (merge_.paused() == paused) return;
  merge_.set_paused(paused);
  hotkey_log()->info(paused ? "🎹 Hotkey paused while the settings page records a new combination"
                            : "🎹 Hotkey resumed");
}

void DictationHotkey::start_routes(std::vector<std::shared_ptr<host::HotkeyRoute>> routes,
                                   const std::vector<KeyCode>& keys) {
  for (auto& route : routes) {
    auto started = route->start(keys, [this](host::HotkeySignal s) { signal(s, SignalSource::desktop); });
    // A route that failed to start is kept with its error for route_status; rebind and stop_routes
    // pass over it.
    Route entry{route, started.has_value(), started ? std::string() : started.error()};
    if (started) {
      hotkey_log()->info("🎹 Hotkey route ready: {}", route->info().name);
    } else {
      hotkey_log()->warn("⚠️ Hotkey route {} not available: {}", route->info().name, started.error());
    }
    std::lock_guard lock(mutex_);
    routes_.push_back(std::move(entry));
  }
}

void DictationHotkey::rebind(const std::vector<KeyCode>& keys) {
  std::vector<std::shared_ptr<host::HotkeyRoute>> running;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : routes_)
      if (entry.running) running.push_back(entry.route);
  }
  // Outside the lock: a route may be delivering a signal meanwhile.
  for (auto& route : running) {
    auto bound = route->rebind(keys);
    if (!bound) hotkey_log()->warn("⚠️ Hotkey route {} could not bind {}: {}", route->info().name,
                                   to_debug_string(keys), bound.error());
    // A failure leaves the route marked as running, so the next rebind tries it again; success
    // clears its problem.
    std::lock_guard lock(mutex_);
    for (auto& entry : routes_)
      if (entry.route == route) entry.problem = bound ? std::string() : bound.error();
  }
}

void DictationHotkey::stop_routes() {
  std::vector<std::shared_ptr<host::HotkeyRoute>> running;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : routes_) {
      if (entry.running) running.push_back(entry.route);
      // Cleared before the stop calls, so a second call, such as the destructor's, does not stop
      // the route again.
      entry.running = false;
    }
  }
  // Outside the lock: a route's last signal may be on its way in.
  for (auto& route : running) route->stop();
}

std::vector<DictationHotkey::RouteStatus> DictationHotkey::route_status() const {
  std::lock_guard lock(mutex_);
  std::vector<RouteStatus> out;
  for (const auto& entry : routes_) out.push_back({entry.route->info(), entry.problem});
  return out;
}

}  // namespace hotkey
