#pragma once
// The real program started for an end-to-end test: its own HOME and XDG folders under a
// temporary folder, its log file read back as it grows.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An end-to-end runner's failure: the reason on stderr, exit code 1.
inline int fail(const std::string& why) {
  std::fprintf(stderr, "FAIL: %s\n", why.c_str());
  return 1;
}

// False, saying why the test is skipped, without a display or the model fixture.
inline bool can_run_program_with(const std::filesystem::path& model) {
  if (!std::getenv("DISPLAY")) {
    std::puts("no DISPLAY: skipped");
    return false;
  }
  if (!std::filesystem::exists(model)) {
    std::puts("speech engine fixtures not available: skipped");
    return false;
  }
  return true;
}

class ProgramRun {
 public:
  // `name` makes the temporary HOME recognisable.
  explicit ProgramRun(const std::string& name)
      : home_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(home_ / ".config/scrivlet/models");
  }
  ~ProgramRun() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  const std::filesystem::path& home() const { return home_; }
  pid_t pid() const { return pid_; }
  std::filesystem::path models() const { return home_ / ".config/scrivlet/models"; }
  std::filesystem::path log() const { return home_ / ".local/share/com.scrivlet.app/logs/scrivlet.log"; }
  std::string log_text() const { return read_all(log()); }

  // The environment of this process with HOME and every XDG_ variable pointing into the home.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_", 0) == 0) continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_RUNTIME_DIR=" + home_.string());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  bool start(const std::string& program, const std::vector<std::string>& args = {}) {
    pid_ = spawn(program, args, environment());
    return pid_ > 0;
  }

  bool wait_for_log(const std::string& text, std::chrono::seconds timeout,
                    std::chrono::steady_clock::duration poll = std::chrono::milliseconds(100)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(poll);
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  static pid_t spawn(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_copy = env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : 0;
  }

 private:
  std::filesystem::path home_;
  pid_t pid_ = 0;
};

}  // namespace testing_support
