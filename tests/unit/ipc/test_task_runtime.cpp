/*
 * Checks the pool that runs command tasks: blocked tasks leave room for new ones up to a worker
 * bound, further tasks wait, idle workers end, and a call that finds the waiting places full is
 * answered with an error. The tests park workers on a Gate or its future, probe the runtime, then
 * open the gate. It must be opened before wait_idle, or the parked tasks would never finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "host/fake/fake_app.hpp"
#include "ipc/command_table.hpp"
#include "ipc/task_runtime.hpp"

namespace {

using namespace std::chrono_literals;

// Blocks every task given it until released.
struct Gate {
  // Must stay declared before `opened`, which is initialised from it.
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  std::atomic<int> entered{0};
  std::function<void()> task() {
    return [this] {
      ++entered;
      opened.wait();
    };
  }
  // May be called once per Gate: a second set_value throws.
  void open() { open_promise.set_value(); }
};

bool eventually(const std::function<bool()>& condition) {
  // Polls for about five seconds (500 turns of 10 ms), with a last check after the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(TaskRuntime, BlockedTasksDoNotHoldUpANewOneUpToTheBound) {
  ipc::TaskRuntime runtime;  // the program's own limits
  Gate gate;
  // 63 parked tasks and one new one make 64 at once, so the default limits must allow at least 64
  // workers.
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(runtime.spawn(gate.task()));
  ASSERT_TRUE(eventually([&] { return gate.entered == 63; }));

  std::promise<void> ran;
  ASSERT_TRUE(runtime.spawn([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  gate.open();
  runtime.wait_idle();
}

TEST(TaskRuntime, PastTheBoundTasksWaitAndIdleWorkersEnd) {
  ipc::TaskRuntime runtime({.max_workers = 4, .max_waiting = 100, .idle_timeout = 100ms});
  Gate gate;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(runtime.spawn(gate.task()));
  ASSERT_TRUE(eventually([&] { return gate.entered == 4; }));

  std::atomic<int> later{0};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(runtime.spawn([&] { ++later; }));
  // Gives a wrongly started fifth worker time to show itself; with all four parked, none of the 50
  // tasks may have run.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(later.load(), 0);
  EXPECT_EQ(runtime.worker_count(), 4u);

  gate.open();
  runtime.wait_idle();
  EXPECT_EQ(later.load(), 50);
  EXPECT_TRUE(eventually([&] { return runtime.worker_count() == 0; }));
  // The pool comes back when work does.
  std::promise<void> ran;
  ASSERT_TRUE(runtime.spawn([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(TaskRuntime, ACallThatCannotBeScheduledIsAnsweredWithAnError) {
  // One worker and one waiting place hold two calls, so the third is refused.
  ipc::TaskRuntime runtime({.max_workers = 1, .max_waiting = 1, .idle_timeout = 1s});
  ipc::CommandTable table(runtime);
  host::fake::FakeApp app;
  Gate gate;
  std::atomic<int> bodies{0};
  table.task("load", [&](ipc::Call&) -> ipc::Reply {
    ++bodies;
    gate.opened.wait();
    return nullptr;
  });
  std::vector<std::promise<ipc::Reply>> answers(3);
  for (auto& answer : answers) {
    // Capturing `answer` by reference works because the vector has its full size from the start
    // and never moves its elements.
    ipc::Invocation call{"load", ipc::Json::object(), false, "main", [&answer](ipc::Reply r) { answer.set_value(std::move(r)); }};
    // True for the refused call too: the refusal comes through the reply callback, not the return
    // value.
    EXPECT_TRUE(table.dispatch(std::move(call), app));
  }
  auto refused = answers[2].get_future();
  ASSERT_EQ(refused.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(refused.get(), ipc::Reply(std::unexpected("Command load could not be scheduled: too many tasks are waiting")));
  gate.open();
  EXPECT_TRUE(answers[0].get_future().get());
  EXPECT_TRUE(answers[1].get_future().get());
  EXPECT_EQ(bodies.load(), 2);
}

}  // namespace
