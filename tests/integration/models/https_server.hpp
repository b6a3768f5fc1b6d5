/*
 * Gives a test a real HTTPS peer in a child process. The constructor makes or reuses the
 * process-wide certificate, spawns the script with its stdout on a pipe and blocks until the port
 * number arrives there, so port() and base() are usable as soon as construction ends. Test and
 * child then share the root directory: files put there are served, and requests() reads back the
 * log kept in it.
 */
#pragma once
// Starts https_server.py on a free loopback port with a self-signed certificate made for
// this test process, and stops it when dropped.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

class HttpsServer {
 public:
  // Serves the files of `root`.
  explicit HttpsServer(std::filesystem::path root) : root_(std::move(root)) {
    const auto& cert = certificate();
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = std::string(SCRIVLET_SOURCE_DIR) + "/tests/integration/models/https_server.py";
    std::vector<std::string> args = {"python3", script, root_.string(), cert.cert.string(), cert.key.string()};
    std::vector<char*> argv;
    // These pointers refer into the strings of args, which must stay unchanged until the spawn
    // call returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a child that dies before printing gives end of file
    // below instead of a read that hangs.
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start python3");
    FILE* from = fdopen(out[0], "r");
    char line[32] = {};
    if (!fgets(line, sizeof line, from)) throw std::runtime_error("the test server did not start");
    fclose(from);
    port_ = std::atoi(line);
  }
  ~HttpsServer() {
    kill(pid_, SIGTERM);
    // Waiting reaps the child, so it no longer uses the root when the caller deletes that
    // directory.
    waitpid(pid_, nullptr, 0);
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string base(const std::string& mode) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + mode;
  }
  // The paths requested so far, in order.
  std::vector<std::string> requests() const {
    // Without a log file the loop ends at once and the list is empty.
    std::ifstream in(root_ / "requests.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  struct Certificate {
    std::filesystem::path dir, cert, key;
    ~Certificate() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  // One certificate for 127.0.0.1 per test process.
  static const Certificate& certificate() {
    static const Certificate made = [] {
      std::string pattern = (std::filesystem::temp_directory_path() / "scrivlet-tls-XXXXXX").string();
      const std::filesystem::path dir = mkdtemp(pattern.data());
      const std::string command =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
          "-addext subjectAltName=IP:127.0.0.1 -keyout " + (dir / "key.pem").string() + " -out " +
          (dir / "cert.pem").string() + " >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
      // Constructed directly in the static; a temporary copy would delete the directory in its
      // destructor.
      return Certificate{dir, dir / "cert.pem", dir / "key.pem"};
    }();
    return made;
  }

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace test_support
