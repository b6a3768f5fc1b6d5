// Cost of one key event in the listener: the configuration copy and the state machine step
// that every key press or release on the desktop goes through.
#include <benchmark/benchmark.h>

#include <mutex>

#include "hotkey/config.hpp"
#include "hotkey/listener.hpp"

namespace {

using hotkey::KeyCode;
using N = KeyCode::Name;

void key_event(benchmark::State& st, host::KeyEvent event) {
  hotkey::GlobalHotkeyConfig config;
  std::mutex state_mutex;
  hotkey::HotkeyState state;
  host::KeyEvent release{host::KeyEvent::Kind::release, event.key};
  bool press = true;
  for (auto _ : st) {
    const hotkey::HotkeyConfig current = config.get();
    std::lock_guard lock(state_mutex);
    benchmark::DoNotOptimize(hotkey::handle_key_event(press ? event : release, current, state));
    press = !press;
  }
}

BENCHMARK_CAPTURE(key_event, other_key, host::KeyEvent{host::KeyEvent::Kind::press, KeyCode::letter('q')});
BENCHMARK_CAPTURE(key_event, hotkey_key, host::KeyEvent{host::KeyEvent::Kind::press, KeyCode::named(N::RightCommand)});

}  // namespace

BENCHMARK_MAIN();
