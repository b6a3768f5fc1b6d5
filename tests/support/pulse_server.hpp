#pragma once
// A private PulseAudio server for tests, with a sine-wave source as the default input.
// PULSE_SERVER points at it while the object lives.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

class PulseServer {
 public:
  explicit PulseServer(int rate = 16000, int frequency = 440) {
    dir_ = std::filesystem::temp_directory_path() / ("pulse-test-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    std::string socket = (dir_ / "native").string();
    std::string home = "HOME=" + dir_.string();
    std::string runtime = "XDG_RUNTIME_DIR=" + dir_.string();
    std::vector<std::string> args = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--log-target=stderr",
        "--log-level=0",
        "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
        "-L", "module-sine-source source_name=test_mic rate=" + std::to_string(rate) + " frequency=" +
                  std::to_string(frequency),
        "-L", "module-null-sink sink_name=test_out"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = {home, runtime, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = 0;
      return;
    }
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    previous_ = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    ready_ = std::filesystem::exists(socket);
  }

  ~PulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (previous_.empty()) unsetenv("PULSE_SERVER");
    else setenv("PULSE_SERVER", previous_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  pid_t pid_ = 0;
  bool ready_ = false;
  std::string previous_;
};

}  // namespace testing_support
