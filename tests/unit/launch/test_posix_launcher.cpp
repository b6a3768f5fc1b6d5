/*
 * Starts real child processes through PosixLauncher and checks the events they deliver: lines of
 * both streams, errors, and an end event with either an exit code or a signal. collect reads a
 * channel until it closes, which is how the tests wait for a child to finish. Two tests make sure
 * that children end with their owner, once through stop_all and once when the spawning thread
 * goes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "host/posix/posix_launcher.hpp"

namespace {

namespace fs = std::filesystem;
using host::ProcessEvent;
using Kind = host::ProcessEvent::Kind;

struct Collected {
  std::vector<std::string> out, err, errors;
  // Stays empty when no end event arrives, so tests check it before they read code or signal.
  std::optional<ProcessEvent> end;
};

// Drains the channel on another thread; fails the test when it does not close in time.
Collected collect(const std::shared_ptr<host::ProcessEvents>& events) {
  // Takes its own shared pointer, so the channel lives as long as the reading thread.
  auto result = std::async(std::launch::async, [events] {
    Collected c;
    // An empty result means the channel is closed and nothing more will come.
    while (auto e = events->receive()) {
      switch (e->kind) {
        case Kind::stdout_line: c.out.push_back(e->text); break;
        case Kind::stderr_line: c.err.push_back(e->text); break;
        case Kind::error: c.errors.push_back(e->text); break;
        case Kind::terminated: c.end = *e; break;
      }
    }
    return c;
  });
  EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return result.get();
}

host::Command shell(std::string script) { return host::Command{"/bin/sh", {"-c", std::move(script)}}; }

TEST(PosixLauncher, DeliversLinesOfBothStreamsAndTheExitCode) {
  host::posix::PosixLauncher launcher(fs::path("/bin"));
  auto spawned = launcher.spawn(shell("echo one; printf 'two\\r\\n\\n'; echo err >&2; printf 'tail'; exit 3"));
  ASSERT_TRUE(spawned) << spawned.error().message;
  EXPECT_GT(spawned->pid, 0);
  auto c = collect(spawned->events);
  // Lines are cut at `\n` alone: `two` keeps its `\r`, the empty line is delivered, and so is
  // `tail`, which has no line end.
  EXPECT_EQ(c.out, (std::vector<std::string>{"one", "two\r", "", "tail"}));
  EXPECT_EQ(c.err, std::vector<std::string>{"err"});
  EXPECT_TRUE(c.errors.empty());
  ASSERT_TRUE(c.end);
  EXPECT_EQ(c.end->code, 3);
  EXPECT_EQ(c.end->signal, std::nullopt);
}

TEST(PosixLauncher, ReportsTheEndingSignal) {
  host::posix::PosixLauncher launcher(fs::path("/bin"));
  // `$$` is the shell's own process id, so the child is ended by a signal and has no exit code.
  auto spawned = launcher.spawn(shell("kill -KILL $$"));
  ASSERT_TRUE(spawned);
  auto c = collect(spawned->events);
  ASSERT_TRUE(c.end);
  EXPECT_EQ(c.end->code, std::nullopt);
  EXPECT_EQ(c.end->signal, SIGKILL);
}

TEST(PosixLauncher, FailsToStartWhatCannotRun) {
  const fs::path dir = fs::temp_directory_path() / ("launcher-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "plain") << "#!/bin/sh\n";  // not executable
  host::posix::PosixLauncher launcher(dir);

  // sidecar only builds the command, even for a program that does not exist; the failure appears
  // in spawn.
  auto missing = launcher.spawn(*launcher.sidecar("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  auto denied = launcher.spawn(*launcher.sidecar("plain"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().os_error, EACCES);

  // A launcher made without a known folder keeps that error and returns it from sidecar.
  host::posix::PosixLauncher nowhere(std::unexpected(std::string("no executable folder")));
  auto command = nowhere.sidecar("llama-server");
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message, "no executable folder");
  fs::remove_all(dir);
}

TEST(PosixLauncher, StopAllEndsTheWholeProcessGroup) {
  host::posix::PosixLauncher launcher(fs::path("/bin"));
  // The background sleep inherits stdout: the channel closes only once it is gone too.
  auto spawned = launcher.spawn(shell("sleep 60 & echo started; wait"));
  ASSERT_TRUE(spawned);
  // The script echoes after putting sleep in the background, so once this line arrives both
  // processes exist and stop_all has a group to end.
  auto first = spawned->events->receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "started");
  const auto begin = std::chrono::steady_clock::now();
  launcher.stop_all();
  auto c = collect(spawned->events);
  ASSERT_TRUE(c.end);
  EXPECT_EQ(c.end->signal, SIGTERM);
  // Well below the 60 seconds of sleep, so the channel closed because sleep was ended as well, not
  // because it ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST(PosixLauncher, ChildEndsWhenItsParentGoes) {
  host::posix::PosixLauncher launcher(fs::path("/bin"));
  // The parent-death signal follows the spawning thread: ending that thread stands in for
  // the program dying without any clean-up.
  std::expected<host::Spawned, host::LaunchError> spawned = std::unexpected(host::LaunchError{});
  // `exec` turns the shell into sleep itself, so the signal hits the one process that holds the
  // output open. join guarantees that the spawning thread is gone before the events are read.
  std::thread([&] { spawned = launcher.spawn(shell("exec sleep 60")); }).join();
  ASSERT_TRUE(spawned);
  auto c = collect(spawned->events);
  ASSERT_TRUE(c.end);
  EXPECT_EQ(c.end->signal, SIGTERM);
}

}  // namespace
