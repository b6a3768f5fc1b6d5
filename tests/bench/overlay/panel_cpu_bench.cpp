// CPU the recording panel costs while a recording runs, in the real program: the dictation
// hotkey held through XTest over a real-time microphone (a private PulseAudio server), the panel
// shown, and /proc read over a window in the middle of the hold. Prints the share of one core
// taken by the program's main thread (where the panel's events are sent), the whole program,
// and its web process (where the panel's page draws), next to the same figures while idle.
// Not a test: run under xvfb-run + dbus-run-session, e.g. `cmake --build build --target bench_panel_cpu`.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "tests/support/program_run.hpp"
#include "tests/support/pulse_server.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ProgramRun;
using testing_support::read_all;

namespace {

// utime + stime in clock ticks, from a /proc stat file; the name is in parentheses before them.
long long ticks(const std::string& stat_path, std::string* name = nullptr) {
  std::string stat = read_all(stat_path);
  auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (name) *name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

int parent_of(pid_t pid) {
  std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// CPU ticks by part: "main thread", "program", and each descendant process by its name.
std::map<std::string, long long> sample(pid_t program) {
  std::map<std::string, long long> out;
  const std::string base = "/proc/" + std::to_string(program);
  out["program"] = ticks(base + "/stat");
  // The program's threads by name; the main thread (GTK, where events go to the pages) apart.
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::string name;
      long long t = ticks(base + "/task/" + entry->d_name + "/stat", &name);
      out[std::string(entry->d_name) == std::to_string(program) ? "  main thread" : "  thread " + name] += t;
    }
    closedir(tasks);
  }
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0 || pid == program) continue;
      for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
        if (up != program) continue;
        std::string name;
        long long t = ticks("/proc/" + std::to_string(pid) + "/stat", &name);
        out[name] += t;
        break;
      }
    }
    closedir(proc);
  }
  return out;
}

std::map<std::string, double> percent_over(pid_t program, std::chrono::milliseconds window) {
  auto before = sample(program);
  auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  auto after = sample(program);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::map<std::string, double> out;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (auto& [name, t] : after) out[name] = 100.0 * static_cast<double>(t - before[name]) / hz / seconds;
  return out;
}

void print(const char* what, const std::map<std::string, double>& figures) {
  std::printf("%s:\n", what);
  for (auto& [name, value] : figures) {
    if (value >= 0.05 || name == "program") std::printf("  %-24s %6.1f %% of one core\n", name.c_str(), value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: panel_cpu_bench PROGRAM MODEL [SECONDS [--no-microphone]]\n");
    return 2;
  }
  const std::string program = argv[1], model = argv[2];
  const auto window = std::chrono::milliseconds(static_cast<int>(1000 * (argc > 3 ? std::atof(argv[3]) : 5.0)));
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::puts("no DISPLAY: run under xvfb-run");
    return 77;
  }
  // "--no-microphone": the panel shows but no level comes, the cost of the panel merely shown.
  const bool microphone = !(argc > 4 && std::string(argv[4]) == "--no-microphone");
  testing_support::PulseServer pulse({.microphone = microphone, .rate = 48000});
  if (!pulse.ready()) {
    std::puts("no PulseAudio server could be started");
    return 77;
  }
  ProgramRun run("panel-cpu-bench");
  fs::copy_file(model, run.models() / "ggml-base.bin", fs::copy_options::overwrite_existing);
  auto key = [dpy](KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), down, CurrentTime);
    XSync(dpy, False);
  };
  int result = [&] {
    if (!run.start(program) || !run.wait_for_log("get_hotkey_description command called", 60s)) {
      std::fprintf(stderr, "the program did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(3s);  // start-up work settles
    const pid_t pid = run.pid();
    print("idle, panel hidden", percent_over(pid, window));
    key(XK_Super_R, true);
    key(XK_Alt_L, true);
    if (!run.wait_for_log(microphone ? "Native audio recording started" : "No input device available", 20s, 10ms)) {
      std::fprintf(stderr, "recording did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(1500ms);  // the engine's warm-up at the start is done
    print("recording, panel shown", percent_over(pid, window));
    key(XK_Alt_L, false);
    key(XK_Super_R, false);
    run.wait_for_log("✓ Paste completed", 60s);
    return 0;
  }();
  run.stop();
  XCloseDisplay(dpy);
  return result;
}
