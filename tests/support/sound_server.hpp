#pragma once
// What the private sound servers for tests share (PulseAudio's own daemon in pulse_server.hpp,
// PipeWire with its PulseAudio protocol server in pipewire_server.hpp). Each always has a speaker
// (a null sink); with a microphone it also has a virtual one that delivers in real time, as a
// real microphone does: a second null sink, fed a tone by `pacat` at playback speed, whose
// monitor module-remap-source offers as an ordinary source. Without a microphone the tone plays
// on the speaker instead, so a program recording the speaker's monitor would hear it.
// PULSE_SERVER points at the server while the object lives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

namespace testing_support {

struct SoundServerOptions {
  bool microphone = true;           // the virtual microphone "test_mic"
  bool default_is_monitor = false;  // the default source is the speaker's monitor, not the microphone
  int rate = 48000;                 // of the microphone
  int channels = 1;
  double frequency = 440;  // of the tone the microphone hears
  float amplitude = 0.5f;
};

class SoundServer {
 public:
  static constexpr const char* kMicrophone = "test_mic";
  static constexpr const char* kSpeakerMonitor = "speaker.monitor";
  // The microphone's player keeps this much of the tone queued in the server; a sink that falls
  // behind on a busy machine and catches up may render up to that much ahead of real time, which
  // a real microphone never does.
  static constexpr double kFeedAheadSeconds = 0.2;

  virtual ~SoundServer() {
    stop_feed();
    if (pointed_ && previous_.empty()) unsetenv("PULSE_SERVER");
    else if (pointed_) setenv("PULSE_SERVER", previous_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // The server runs (false: it could not be started on this machine, a reason to skip).
  bool started() const { return started_; }
  // The server runs with its devices, and the microphone delivers.
  bool ready() const { return ready_; }
  // The process speaking the PulseAudio protocol, for tests that stall or kill it.
  pid_t server_pid() const { return server_pid_; }
  // "PulseAudio" or "PipeWire", for messages.
  virtual const char* name() const = 0;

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

 protected:
  SoundServer(SoundServerOptions options, const std::string& kind) : options_(options) {
    dir_ = std::filesystem::temp_directory_path() /
           (kind + "-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    env_ = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(), "PATH=/usr/bin:/bin"};
  }

  // Points this process's PULSE_SERVER at the server (and back when destroyed).
  void point_at(const std::string& socket) {
    previous_ = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    pointed_ = true;
  }

  const char* fed_sink() const { return options_.microphone ? "mic_feed" : "speaker"; }
  std::string sink_args() const {
    return " format=float32le rate=" + std::to_string(options_.rate) + " channels=" + std::to_string(options_.channels);
  }
  std::string microphone_args() const {
    return std::string(" master=mic_feed.monitor source_name=") + kMicrophone +
           " source_properties=device.description=Test_Microphone";
  }
  std::string default_source() const {
    return options_.default_is_monitor || !options_.microphone ? kSpeakerMonitor : kMicrophone;
  }

  // pacat plays the tone into the fed sink; the sink takes it at real speed, so the pipe feeding
  // pacat fills up and the writer below waits as a real voice would. `resume_fed_sink`: the sink
  // was kept suspended and starts its clock once pacat plays into it.
  bool start_feed(bool resume_fed_sink) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    feed_fd_ = fds[1];
    // A generous playback buffer in the server rides out a busy machine's scheduling delays.
    pacat_ = spawn({"pacat", "--playback", "--raw", "--latency-msec=" + std::to_string(int(kFeedAheadSeconds * 1000)), std::string("--device=") + fed_sink(),
                    "--format=float32le", "--rate=" + std::to_string(options_.rate),
                    "--channels=" + std::to_string(options_.channels)},
                   fds[0]);
    close(fds[0]);
    if (pacat_ <= 0) return false;
    if (options_.microphone) {
      // A standing listener asking for 10 ms keeps the sink rendering in 10 ms steps, as a
      // microphone's hardware would; else it renders up to the player's 200 ms ahead, and a
      // recording that starts then gets nothing new for that long.
      listener_ = spawn({"pacat", "--record", "--raw", "--latency-msec=10", std::string("--device=") + kMicrophone},
                        -1, "/dev/null");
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
    // Ready once the sink runs, so the first recording hears the tone from its first moment.
    const std::string sink = fed_sink();
    bool resumed = !resume_fed_sink;
    for (int i = 0; i < 400; ++i) {
      if (!resumed && !command_output("pactl list short sink-inputs").empty()) {
        resumed = std::system(("pactl suspend-sink " + sink + " 0 >/dev/null 2>&1").c_str()) == 0;
      }
      if (resumed && sink_state(sink) == "RUNNING") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  void stop_feed() {
    stop_feed_ = true;
    if (feeder_.joinable()) feeder_.join();
    if (feed_fd_ >= 0) close(feed_fd_);
    feed_fd_ = -1;
    for (pid_t* pid : {&pacat_, &listener_}) stop(*pid);
  }

  // Ends a process started by spawn: asked first, killed when it does not go within 3 s.
  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGCONT);  // a test may have left it stalled
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) {
        pid = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }

  // Starts a program of the server's environment; `stdin_fd` >= 0 becomes its standard input,
  // `output` (if given) takes its standard output and errors. It is killed when the thread that
  // started it ends, so a test that crashes leaves no server behind.
  pid_t spawn(std::vector<std::string> args, int stdin_fd, const std::string& output = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = output.empty() ? -1 : ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int exec_failed[2];  // closed by a successful exec; else the child writes to it
    if (pipe2(exec_failed, O_CLOEXEC) != 0) return 0;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on: the test process has threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (stdin_fd >= 0) ::dup2(stdin_fd, STDIN_FILENO);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        if (output != "/dev/null") ::dup2(out, STDERR_FILENO);
      }
      ::execvpe(argv[0], argv.data(), envp.data());
      [[maybe_unused]] auto ignored = ::write(exec_failed[1], "x", 1);
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
    ::close(exec_failed[1]);
    char byte;
    ssize_t n;
    do n = ::read(exec_failed[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    ::close(exec_failed[0]);
    if (pid < 0) return 0;
    if (n > 0) {  // not installed
      waitpid(pid, nullptr, 0);
      return 0;
    }
    return pid;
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

  static std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
      char buf[256];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      pclose(p);
    }
    return out;
  }

  // Waits up to `seconds` for `done`.
  template <class Done>
  static bool wait_for(Done done, double seconds) {
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  SoundServerOptions options_;
  std::filesystem::path dir_;
  std::vector<std::string> env_;
  pid_t server_pid_ = 0;
  bool started_ = false;
  bool ready_ = false;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }

  pid_t pacat_ = 0;
  pid_t listener_ = 0;
  int feed_fd_ = -1;
  std::thread feeder_;
  std::atomic<bool> stop_feed_{false};
  std::string previous_;
  bool pointed_ = false;
};

}  // namespace testing_support
