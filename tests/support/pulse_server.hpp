#pragma once
// A private PulseAudio server for tests. It always has a speaker (a null sink); with a
// microphone it also has a virtual one that delivers in real time, as a real microphone does: a
// second null sink, fed a tone by `pacat` at playback speed, whose monitor module-remap-source
// offers as an ordinary source. Without a microphone the tone plays on the speaker instead, so a
// program recording the speaker's monitor would hear it. PULSE_SERVER points at the server
// while the object lives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

struct PulseServerOptions {
  bool microphone = true;           // the virtual microphone "test_mic"
  bool default_is_monitor = false;  // the default source is the speaker's monitor, not the microphone
  int rate = 48000;                 // of the microphone
  int channels = 1;
  double frequency = 440;  // of the tone the microphone hears
  float amplitude = 0.5f;
};

class PulseServer {
 public:
  static constexpr const char* kMicrophone = "test_mic";
  static constexpr const char* kSpeakerMonitor = "speaker.monitor";

  explicit PulseServer(PulseServerOptions options = {}) : options_(options) {
    dir_ = std::filesystem::temp_directory_path() / ("pulse-test-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    socket_ = (dir_ / "native").string();
    env_ = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(), "PATH=/usr/bin:/bin",
            "PULSE_SERVER=unix:" + socket_};
    write_script();
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                  "--use-pid-file=no", "--log-target=stderr", "--log-level=0", "-F", (dir_ / "test.pa").string()},
                 -1);
    if (pid_ <= 0) return;
    // The protocol module is loaded last, so its socket means every device exists.
    for (int i = 0; i < 100 && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!std::filesystem::exists(socket_)) return;
    previous_ = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    ready_ = start_feed();
  }

  ~PulseServer() {
    stop_feed();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (previous_.empty()) unsetenv("PULSE_SERVER");
    else setenv("PULSE_SERVER", previous_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ready() const { return ready_; }
  // The sound server's process, for tests that stall it.
  pid_t server_pid() const { return pid_; }
  // What `pactl ARGS` prints when asked of this server.
  static std::string pactl(const std::string& args) { return command_output("pactl " + args); }
  // Takes one source away as unplugging its device does: the module serving it is unloaded.
  // False when no module serves a source of that name.
  static bool remove_source(const std::string& source) {
    const std::string modules = pactl("list short modules");  // "index<TAB>name<TAB>arguments" per line
    const auto at = modules.find("source_name=" + source);
    if (at == std::string::npos) return false;
    const auto line = at == 0 ? 0 : modules.rfind('\n', at) + 1;
    const std::string index = modules.substr(line, modules.find('\t', line) - line);
    return std::system(("pactl unload-module " + index + " >/dev/null 2>&1").c_str()) == 0;
  }
  // How many clients of this server call themselves `application` (the program: "Scrivlet").
  static size_t clients_named(const std::string& application) {
    const std::string list = pactl("list clients"), line = "application.name = \"" + application + "\"";
    size_t n = 0;
    for (size_t at = list.find(line); at != std::string::npos; at = list.find(line, at + 1)) ++n;
    return n;
  }

 private:
  void write_script() {
    std::ofstream script(dir_ / "test.pa");
    // A null sink taking rewinds would re-render audio its monitor already handed over.
    std::string sink_args = " norewinds=1 format=float32le rate=" + std::to_string(options_.rate) +
                       " channels=" + std::to_string(options_.channels);
    script << "load-module module-null-sink sink_name=speaker" << sink_args << "\n"
           << "set-default-sink speaker\n";
    if (options_.microphone) {
      script << "load-module module-null-sink sink_name=mic_feed" << sink_args << "\n"
             << "load-module module-remap-source master=mic_feed.monitor source_name=" << kMicrophone
             << " source_properties=device.description=Test_Microphone\n";
    }
    // Kept suspended until its feed plays: a null sink renders ahead by its latency, two seconds
    // while nobody asks for less, and would then stay silent that long.
    script << "suspend-sink " << fed_sink() << " 1\n";
    bool monitor = options_.default_is_monitor || !options_.microphone;
    script << "set-default-source " << (monitor ? kSpeakerMonitor : kMicrophone) << "\n"
           << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n";
  }

  const char* fed_sink() const { return options_.microphone ? "mic_feed" : "speaker"; }

  // pacat plays the tone into the fed sink; the sink takes it at real speed, so the pipe feeding
  // pacat fills up and the writer below waits as a real voice would.
  bool start_feed() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    feed_fd_ = fds[1];
    // A generous playback buffer in the server rides out a busy machine's scheduling delays.
    pacat_ = spawn({"pacat", "--playback", "--raw", "--latency-msec=200", std::string("--device=") + fed_sink(),
                    "--format=float32le",
                    "--rate=" + std::to_string(options_.rate), "--channels=" + std::to_string(options_.channels)},
                   fds[0]);
    close(fds[0]);
    if (pacat_ <= 0) return false;
    if (options_.microphone) {
      // A standing listener asking for 10 ms keeps the sink rendering in 10 ms steps, as a
      // microphone's hardware would; else it renders up to the player's 200 ms ahead, and a
      // recording that starts then gets nothing new for that long.
      listener_ = spawn({"pacat", "--record", "--raw", "--latency-msec=10", std::string("--device=") + kMicrophone},
                        -1, true);
      if (listener_ <= 0) return false;
    }
    feeder_ = std::thread([this] {
      const int rate = options_.rate, channels = options_.channels;
      std::vector<float> block(static_cast<size_t>(rate / 50 * channels));  // 20 ms
      uint64_t frame = 0;
      while (!stop_feed_) {
        for (size_t i = 0; i < block.size(); ++i) {
          double t = static_cast<double>(frame + i / channels) / rate;
          block[i] = options_.amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * options_.frequency * t));
        }
        frame += block.size() / channels;
        const char* bytes = reinterpret_cast<const char*>(block.data());
        size_t left = block.size() * sizeof(float);
        while (left > 0 && !stop_feed_) {
          pollfd p{feed_fd_, POLLOUT, 0};
          if (poll(&p, 1, 50) <= 0) continue;
          if (p.revents & (POLLERR | POLLHUP)) return;
          ssize_t n = write(feed_fd_, bytes, left);
          if (n <= 0) return;
          bytes += n;
          left -= static_cast<size_t>(n);
        }
      }
    });
    // Resumed once pacat plays into the sink, which starts its clock at the present; ready once
    // the sink runs, so the first recording hears the tone from its first moment.
    const std::string sink = fed_sink();
    bool resumed = false;
    for (int i = 0; i < 200; ++i) {
      if (!resumed && !command_output("pactl list short sink-inputs").empty()) {
        resumed = std::system(("pactl suspend-sink " + sink + " 0 >/dev/null 2>&1").c_str()) == 0;
      }
      if (resumed && sink_state(sink) == "RUNNING") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  static std::string sink_state(const std::string& sink) {
    // "index<TAB>name<TAB>driver<TAB>format<TAB>STATE" per line
    std::string list = command_output("pactl list short sinks");
    auto at = list.find("\t" + sink + "\t");
    if (at == std::string::npos) return {};
    auto end = list.find('\n', at);
    std::string line = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return line.substr(line.rfind('\t') + 1);
  }

  void stop_feed() {
    stop_feed_ = true;
    if (feeder_.joinable()) feeder_.join();
    if (feed_fd_ >= 0) close(feed_fd_);
    for (pid_t pid : {pacat_, listener_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  // Starts a program of the server's environment; `stdin_fd` >= 0 becomes its standard input.
  pid_t spawn(std::vector<std::string> args, int stdin_fd, bool discard_output = false) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    if (discard_output) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed ? 0 : pid;
  }

  static std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
      char buf[256];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      pclose(p);
    }
    return out;
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  PulseServerOptions options_;
  std::filesystem::path dir_;
  std::string socket_;
  std::vector<std::string> env_;
  pid_t pid_ = 0;
  pid_t pacat_ = 0;
  pid_t listener_ = 0;
  int feed_fd_ = -1;
  std::thread feeder_;
  std::atomic<bool> stop_feed_{false};
  bool ready_ = false;
  std::string previous_;
};

}  // namespace testing_support
