/*
 * Starts child processes with their standard streams on pipes and turns their output into events.
 * spawn forks, learns through a fourth pipe whether exec worked, then records the child and gives
 * it a reader thread. That thread runs read_until_exit, which delivers lines until both outputs
 * close, reaps the child and ends its event queue. The mutex guards the list of children and their
 * exited flags, which stop_all uses to decide whom to signal and when it may return.
 */
#include "host/posix/posix_launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>

namespace host::posix {

namespace {

constexpr size_t kMaxLine = 64 * 1024;  // a longer run without a line end is delivered in pieces
constexpr auto kGracePeriod = std::chrono::seconds(2);

LaunchError os_error(int err) {
  return LaunchError{std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")", err};
}

struct Pipe {
  int read = -1, write = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  // Resets each end to -1, so pipes that never opened are skipped and a second call does nothing.
  void close_both() {
    for (int* fd : {&read, &write})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
};

// In the child between fork and exec: only async-signal-safe calls.
void move_fd(int fd, int target) {
  // dup2 onto the same number changes nothing and would leave close-on-exec set, so the flag is
  // cleared by hand. In the other case the copy lacks the flag and the original closes at exec.
  if (fd == target) {
    fcntl(fd, F_SETFD, 0);  // keep it across exec
  } else {
    dup2(fd, target);
  }
}

// Takes the complete lines out of `buffer` and leaves the unfinished tail for the next read:
// "ab\ncd" pushes "ab" and keeps "cd", which goes out only when more text completes it or `flush`
// is set. Empty lines are delivered too.
void deliver_lines(std::string& buffer, ProcessEvent::Kind kind, ProcessEvents& events, bool flush) {
  size_t start = 0;
  for (;;) {
    size_t end = buffer.find('\n', start);
    if (end == std::string::npos) break;
    events.push({kind, buffer.substr(start, end - start), {}, {}});
    start = end + 1;
  }
  buffer.erase(0, start);
  // Only the tail without a line end gets here, so less than kMaxLine stays buffered between
  // reads.
  while (buffer.size() >= kMaxLine) {
    events.push({kind, buffer.substr(0, kMaxLine), {}, {}});
    buffer.erase(0, kMaxLine);
  }
  if (flush && !buffer.empty()) {
    events.push({kind, std::move(buffer), {}, {}});
    buffer.clear();
  }
}

// The program's environment with `overrides` replacing or adding variables.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // The whole name is compared, so an override of PATH leaves a variable such as PATH_INFO
    // alone.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || name == key;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

}  // namespace

// Shared by the launcher's list and the reader thread. Once that thread runs, it alone reads,
// reaps and closes the descriptors.
struct PosixLauncher::Child {
  pid_t pid = 0;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool exited = false;  // under the launcher's mutex: once true the pid may be reused
  std::shared_ptr<ProcessEvents> events = std::make_shared<ProcessEvents>();
};

PosixLauncher::PosixLauncher(std::expected<std::filesystem::path, std::string> executable_dir)
    : executable_dir_(std::move(executable_dir)) {}

PosixLauncher::~PosixLauncher() {
  // Must come before the joins, which would otherwise wait for children to end by themselves. The
  // joins in turn must finish before the members go, since readers use the mutex and the condition
  // variable.
  stop_all();
  for (auto& reader : readers_) reader.join();
}

std::expected<Command, LaunchError> PosixLauncher::sidecar(std::string_view name) {
  if (!executable_dir_) return std::unexpected(LaunchError{executable_dir_.error(), 0});
  return Command{*executable_dir_ / name, {}};
}

std::expected<Spawned, LaunchError> PosixLauncher::spawn(const Command& command) {
  // Everything exec needs is built before the fork, because the child may not allocate memory.
  // argv and envp point into these strings, so neither vector may change once the pointers are
  // taken.
  std::vector<std::string> storage;
  storage.push_back(command.program.string());
  storage.insert(storage.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = environment_with(command.env);
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  Pipe in, out, err, status;
  if (!in.open() || !out.open() || !err.open() || !status.open()) {
    // Saved first, since closing the pipes can overwrite errno.
    int e = errno;
    for (Pipe* p : {&in, &out, &err, &status}) p->close_both();
    return std::unexpected(os_error(e));
  }

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the program ended before the line above
    move_fd(in.read, STDIN_FILENO);
    move_fd(out.write, STDOUT_FILENO);
    move_fd(err.write, STDERR_FILENO);
    // A blocked signal mask and an ignored SIGPIPE both survive exec, so the child would inherit
    // them from this program. With SIGTERM blocked, for example, stop_all() would have to wait for
    // SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] auto n = write(status.write, &e, sizeof e);
    _exit(127);
  }
  if (pid < 0) {
    int e = errno;
    for (Pipe* p : {&in, &out, &err, &status}) p->close_both();
    return std::unexpected(os_error(e));
  }

  setpgid(pid, pid);  // also from this side, so stop_all() never misses the group
  ::close(in.read);
  ::close(out.write);
  ::close(err.write);
  ::close(status.write);
  // A successful exec closes the child's write end, and the read returns 0; a failed one sends its
  // errno, such as ENOENT for a missing program. The parent's own write end had to be closed
  // first, or this read would never see the end.
  int exec_errno = 0;
  ssize_t n;
  do {
    n = read(status.read, &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status.read);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {  // exec failed: nothing runs
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    for (int fd : {in.write, out.read, err.read}) ::close(fd);
    return std::unexpected(os_error(exec_errno));
  }

  auto child = std::make_shared<Child>();
  child->pid = pid;
  child->stdin_fd = in.write;
  child->stdout_fd = out.read;
  child->stderr_fd = err.read;
  // Held until the reader exists, so stop_all() cannot find a child that nobody will mark as
  // exited and wait for it forever.
  std::lock_guard lock(mutex_);
  children_.push_back(child);
  try {
    readers_.emplace_back([this, child] { read_until_exit(child); });
  } catch (const std::system_error& e) {
    // Without a reader nobody would drain or reap this child, so it is ended and reaped here and
    // the caller gets an error.
    kill(-pid, SIGKILL);
    children_.pop_back();
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    for (int fd : {in.write, out.read, err.read}) ::close(fd);
    return std::unexpected(LaunchError{e.what(), e.code().value()});
  }
  return Spawned{pid, child->events};
}

void PosixLauncher::read_until_exit(std::shared_ptr<Child> child) {
  auto& events = *child->events;
  pollfd fds[2] = {{child->stdout_fd, POLLIN, 0}, {child->stderr_fd, POLLIN, 0}};
  const ProcessEvent::Kind kinds[2] = {ProcessEvent::Kind::stdout_line, ProcessEvent::Kind::stderr_line};
  std::string buffers[2];
  char chunk[16 * 1024];
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      events.push({ProcessEvent::Kind::error, os_error(errno).message, {}, {}});
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores negative descriptors, so a finished stream stays in the array as -1. A hangup
      // is read as well, because output may still sit in the pipe; only a read of 0 or an error
      // ends the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        buffers[i].append(chunk, static_cast<size_t>(n));
        deliver_lines(buffers[i], kinds[i], events, false);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) events.push({ProcessEvent::Kind::error, os_error(errno).message, {}, {}});
      deliver_lines(buffers[i], kinds[i], events, true);
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open_count;
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);

  // Wait without reaping, mark the child gone under the lock, then reap: stop_all() never
  // signals a pid that could already belong to another process.
  siginfo_t info{};
  while (waitid(P_PID, child->pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mutex_);
    child->exited = true;
  }
  exited_.notify_all();
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(child->pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  ::close(child->stdin_fd);

  // The last event of a child, sent after all its output. If reaping failed, an error event comes
  // before it and it carries neither code nor signal.
  ProcessEvent end{ProcessEvent::Kind::terminated, {}, {}, {}};
  if (reaped < 0) {
    events.push({ProcessEvent::Kind::error, os_error(errno).message, {}, {}});
  } else if (WIFEXITED(status)) {
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  events.push(std::move(end));
  events.close();
}

// The lock is held while flags are tested and signals sent, so no reader can reap a child in
// between. The negative pid reaches the whole process group, including helpers the child started.
void PosixLauncher::stop_all() {
  std::unique_lock lock(mutex_);
  auto all_exited = [&] {
    for (auto& c : children_)
      if (!c->exited) return false;
    return true;
  };
  for (auto& c : children_)
    if (!c->exited) kill(-c->pid, SIGTERM);
  // The two seconds are shared by all children. Waiting releases the lock, which the readers need
  // to set exited; with no child left running it returns at once.
  if (!exited_.wait_for(lock, kGracePeriod, all_exited)) {
    for (auto& c : children_)
      if (!c->exited) kill(-c->pid, SIGKILL);
    exited_.wait(lock, all_exited);
  }
}

}  // namespace host::posix
