#pragma once
// A headless sway for tests, with its Xwayland, in a folder of its own. sway refuses to run as
// root, so it runs under another user id; its Xwayland is started through a wrapper that adds
// `-ac` (the sandbox's X clients carry no cookie) and records the display it serves. Clients
// started with env() reach both the compositor and its Xwayland.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

class SwaySession {
 public:
  static constexpr uid_t kUser = 4242;  // sway's own user: anything but root

  SwaySession() {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / ("sway-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    runtime_ = dir_ / "run";
    fs::create_directories(runtime_);
    ::chmod(dir_.c_str(), 0755);
    if (::chown(runtime_.c_str(), kUser, kUser) != 0) return;
    ::chmod(runtime_.c_str(), 0700);
    write(dir_ / "config", "xwayland force\n", 0644);
    const fs::path wrapper = dir_ / "xwayland-ac";
    write(wrapper, "#!/bin/sh\necho \"$1\" > " + (runtime_ / "xwayland-display").string() + "\nexec Xwayland \"$@\" -ac\n", 0755);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + runtime_.string(),
                                    "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
                                    "WLR_XWAYLAND=" + wrapper.string()};
    pid_ = spawn({"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups",
                  "sway", "-c", (dir_ / "config").string()},
                 env, (dir_ / "sway.log").string());
    if (!pid_) return;
    for (int i = 0; i < 300 && !ready_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ready_ = find_ipc_socket() && fs::exists(runtime_ / "wayland-1") && !read(runtime_ / "xwayland-display").empty();
    }
    // Xwayland writes its display only once it is launched; give it its socket's time.
    if (ready_) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  ~SwaySession() {
    if (pid_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  bool ready() const { return ready_; }
  std::string log() const { return read(dir_ / "sway.log"); }
  const std::string& ipc_socket() const { return ipc_socket_; }

  // What a client of this session needs in its environment.
  std::vector<std::string> env() const {
    std::string display = read(runtime_ / "xwayland-display");
    while (!display.empty() && (display.back() == '\n' || display.back() == ' ')) display.pop_back();
    return {"WAYLAND_DISPLAY=" + (runtime_ / "wayland-1").string(), "SWAYSOCK=" + ipc_socket_, "DISPLAY=" + display,
            "XDG_CURRENT_DESKTOP=sway"};
  }

  // This process's environment with the session's in place of any it had (HOME and the XDG
  // folders replaced by `home` when given).
  std::vector<std::string> client_env(const std::string& home = {}) const {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool replaced = false;
      for (const char* name : {"WAYLAND_DISPLAY=", "SWAYSOCK=", "DISPLAY=", "XDG_CURRENT_DESKTOP=", "GDK_BACKEND="})
        replaced |= kv.rfind(name, 0) == 0;
      if (!home.empty()) replaced |= kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_", 0) == 0;
      if (!replaced) out.push_back(kv);
    }
    for (auto& kv : env()) out.push_back(kv);
    if (!home.empty()) {
      out.push_back("HOME=" + home);
      out.push_back("XDG_RUNTIME_DIR=" + home);
    }
    return out;
  }

  // Starts `args` with `env`; its standard input and output become pipes when the pointers are given.
  static pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& output = {},
                     int* to_child = nullptr, int* from_child = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (to_child && ::pipe2(in, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (from_child && ::pipe2(out, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    else if (!output.empty()) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!output.empty()) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    if (to_child) *to_child = in[1];
    if (from_child) *from_child = out[0];
    return failed ? 0 : pid;
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static void write(const std::filesystem::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  }

  bool find_ipc_socket() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("sway-ipc.", 0) == 0) {
        ipc_socket_ = entry.path().string();
        return true;
      }
    }
    return false;
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path dir_, runtime_;
  std::string ipc_socket_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

}  // namespace testing_support
