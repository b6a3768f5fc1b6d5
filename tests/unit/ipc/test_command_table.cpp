/*
 * Commands are looked up by name, their JSON arguments are read by type, and the body runs either
 * as a quick command or as a task on the runtime. The fixture registers a few commands, and its
 * invoke sends one through the table, waits for the reply and checks that exactly one arrived.
 * Further tests cover exceptions and poisoned locks, tasks that overlap, and the turn queue that
 * keeps chosen tasks in the order they were dispatched.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/guarded.hpp"
#include "host/fake/fake_app.hpp"
#include "ipc/command_table.hpp"

using ipc::Json;

namespace {

struct Counter {
  int value = 0;
};

// The runtime is declared before the table because the table is built from it, and so it also
// outlives the table.
class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest() : table(runtime) {
    table.quick("get_app_version", [](ipc::Call& c) -> ipc::Reply { return Json(c.app().package_info().version); });
    table.quick("update_audio_level", [](ipc::Call& c) -> ipc::Reply {
      // A failed read returns its error from the body at once, so the lines after it run only with
      // valid arguments.
      SCRIV_TRY(auto level, c.arg<float>("level"));
      return ipc::f32_json(level);
    });
    table.task("delete_action", [this](ipc::Call& c) -> ipc::Reply {
      SCRIV_TRY(auto id, c.arg<int64_t>("actionId"));
      // Counted after the arguments have been read, so an unchanged counter proves that the body
      // stopped at a bad argument.
      ++bodies_run;
      return Json(id);
    });
    table.task("list_transcripts_with_metadata", [this](ipc::Call& c) -> ipc::Reply {
      SCRIV_TRY(auto offset, c.arg<uint64_t>("offset"));
      SCRIV_TRY(auto limit, c.arg<uint64_t>("limit"));
      ++bodies_run;
      return Json::array({offset, limit});
    });
    table.quick("set_hotkey_config", [this](ipc::Call& c) -> ipc::Reply {
      SCRIV_TRY(auto description, c.arg<std::string>("description"));
      SCRIV_TRY(auto keys, c.arg<std::vector<std::string>>("keys"));
      ++bodies_run;
      return nullptr;
    });
    table.task("bump", [](ipc::Call& c) -> ipc::Reply {
      SCRIV_TRY(auto counter, c.service<common::Guarded<Counter>>("counter"));
      SCRIV_TRY(auto lock, counter->lock());
      lock->value++;
      // Throws while the guard is still held and after the value has been raised to 2, so the lock
      // is poisoned with a half-done change behind it.
      if (lock->value == 2) throw std::runtime_error("failed half-way");
      return Json(lock->value);
    });
  }

  // Sends one command and returns its reply. Unknown names have to be answered too, otherwise the
  // wait for the future would block for good.
  ipc::Reply invoke(const std::string& name, Json args = Json::object(), bool bytes = false) {
    std::promise<ipc::Reply> answer;
    std::atomic<int> answers{0};
    ipc::Invocation inv{name, std::move(args), bytes, "main", [&](ipc::Reply r) {
                          // Only the first answer goes into the promise, since setting it twice
                          // would throw. Further answers are just counted and fail the check
                          // below.
                          if (answers++ == 0) answer.set_value(std::move(r));
                        }};
    ipc::dispatch_or_reject(table, std::move(inv), app);
    auto reply = answer.get_future().get();
    // Waiting for the runtime to go idle gives a late second answer the chance to be counted. It
    // also keeps the callback from outliving the local variables it refers to.
    runtime.wait_idle();
    EXPECT_EQ(answers.load(), 1) << name;
    return reply;
  }

  host::fake::FakeApp app;
  ipc::TaskRuntime runtime;
  ipc::CommandTable table;
  std::atomic<int> bodies_run{0};
};

TEST_F(CommandTableTest, NamesMatchExactly) {
  EXPECT_EQ(invoke("get_app_version").value(), Json("0.8.2"));
  // Different case, a trailing space and a mere prefix of a known name must all miss, and the
  // error repeats the name unchanged.
  for (std::string name : {"GET_APP_VERSION", "get_app_version ", "get_app", "get_active_parakeet_model", ""}) {
    auto r = invoke(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Command " + name + " not found");
  }
}

// Types are not converted on the way in: 2.5 is no i64 and -1 is no u64. A key that the command
// does not read is ignored, while an integer is accepted where a float is wanted.
TEST_F(CommandTableTest, ArgumentsAreReadStrictlyAndBodiesDoNotRunOnFailure) {
  struct Case {
    std::string command;
    const char* args;
    std::optional<std::string> error;  // nullopt: accepted
  } cases[] = {
      {"delete_action", R"({"actionId": -3})", std::nullopt},
      {"delete_action", R"({"actionId": 2.5})",
       "invalid args `actionId` for command `delete_action`: invalid type: floating point `2.5`, expected i64"},
      {"delete_action", R"({})",
       "invalid args `actionId` for command `delete_action`: command delete_action missing required key actionId"},
      {"list_transcripts_with_metadata", R"({"offset": -1, "limit": 5})",
       "invalid args `offset` for command `list_transcripts_with_metadata`: invalid value: integer `-1`, expected u64"},
      {"list_transcripts_with_metadata", R"({"offset": 0, "limit": 5, "unused": [1]})", std::nullopt},
      {"set_hotkey_config", R"({"description": "X"})",
       "invalid args `keys` for command `set_hotkey_config`: command set_hotkey_config missing required key keys"},
      {"update_audio_level", R"({"level": 1})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Read anew for each row, because accepted rows raise the counter.
    int before = bodies_run.load();
    auto r = invoke(c.command, Json::parse(c.args));
    if (c.error) {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(bodies_run.load(), before) << "body ran for " << c.args;
    } else {
      EXPECT_TRUE(r) << c.args << ": " << (r ? "" : r.error());
    }
  }
  // The integer 1 comes back as 1.0: the reply is written as a float even when the value is whole.
  EXPECT_EQ(invoke("update_audio_level", Json::parse(R"({"level": 1})")).value().dump(), "1.0");
}

TEST_F(CommandTableTest, BytesPayloadIsRefusedForFieldArguments) {
  auto r = invoke("delete_action", Json(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `actionId` for command `delete_action`: command delete_action expected a value for key "
            "actionId but the IPC call used a bytes payload");
  // A bytes payload is an error only once a field is read from it, so a command without arguments
  // accepts it.
  EXPECT_TRUE(invoke("get_app_version", Json(), true));
}

TEST_F(CommandTableTest, MissingServiceNamesKeyAndCommand) {
  // No counter service has been registered here, so the lookup fails before there is any lock to
  // take. The tests look for the key and the command in the message and leave its wording open.
  auto r = invoke("bump");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("counter"), std::string::npos);
  EXPECT_NE(r.error().find("bump"), std::string::npos);
}

TEST_F(CommandTableTest, ExceptionInBodyAnswersAndPoisonsTheLock) {
  app.services().manage(std::make_shared<common::Guarded<Counter>>());
  // The first call returns 1, the second raises the value to 2 and throws, and the third fails at
  // the lock. The exception's text becomes the reply, so the caller still gets an answer.
  EXPECT_EQ(invoke("bump").value(), Json(1));
  auto failed = invoke("bump");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed half-way");
  EXPECT_EQ(invoke("bump").error(), "poisoned lock: another task failed inside");
}

TEST_F(CommandTableTest, TaskCommandsRunConcurrently) {
  // Two tasks that each wait for the other: they deadlock unless both run at once.
  std::promise<void> first_started, second_started;
  auto f1 = first_started.get_future().share();
  auto f2 = second_started.get_future().share();
  table.task("wait_a", [&](ipc::Call&) -> ipc::Reply {
    first_started.set_value();
    f2.wait();
    return nullptr;
  });
  table.task("wait_b", [&](ipc::Call&) -> ipc::Reply {
    second_started.set_value();
    f1.wait();
    return nullptr;
  });
  std::promise<void> a_done, b_done;
  // Dispatched directly, because invoke waits for the reply and the first task cannot finish until
  // the second has started.
  EXPECT_TRUE(table.dispatch({"wait_a", Json::object(), false, "main", [&](ipc::Reply) { a_done.set_value(); }}, app));
  EXPECT_TRUE(table.dispatch({"wait_b", Json::object(), false, "main", [&](ipc::Reply) { b_done.set_value(); }}, app));
  // The 5 s limit turns a deadlock into a failed check at this point.
  EXPECT_EQ(a_done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(b_done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace

TEST(TurnQueue, LaterTicketsWaitForEarlierOnes) {
  auto queue = std::make_shared<ipc::TurnQueue>();
  // The order is set by take, not by who waits first.
  auto first = queue->take();
  auto second = queue->take();
  std::atomic<bool> second_ran{false};
  std::thread t([&] {
    second->wait();
    second_ran = true;
    second->done();
  });
  // Time enough for the thread to get past its wait if the queue let it through too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_ran.load());
  first->done();
  t.join();
  EXPECT_TRUE(second_ran.load());
  auto third = queue->take();
  third->wait();  // nothing earlier pending: returns at once
}

TEST_F(CommandTableTest, OrderedTasksKeepDispatchOrderEvenWhenTheFirstStartsLate) {
  // Both commands are registered with the same queue, and this is what orders them relative to
  // each other.
  auto group = std::make_shared<ipc::TurnQueue>();
  std::vector<std::string> order;
  std::mutex order_mutex;
  std::promise<void> release_first;
  auto gate = release_first.get_future().share();
  auto record = [&](const char* what) {
    std::lock_guard lock(order_mutex);
    order.push_back(what);
  };
  table.task("ordered_start", [&](ipc::Call& c) -> ipc::Reply {
    // The gate comes before the turn is waited for. If places were handed out when a body reaches
    // its wait, the stop would get ahead; the test passes only if they are fixed at dispatch.
    gate.wait();  // this task's thread is slow to get going
    c.turn()->wait();
    record("start");
    return nullptr;
  }, group);
  table.task("ordered_stop", [&](ipc::Call& c) -> ipc::Reply {
    // Neither body calls done on its turn, yet the stop gets to run, so the turn is ended for the
    // task once its body has returned.
    c.turn()->wait();
    record("stop");
    return nullptr;
  }, group);
  std::promise<void> a, b;
  table.dispatch({"ordered_start", Json::object(), false, "main", [&](ipc::Reply) { a.set_value(); }}, app);
  table.dispatch({"ordered_stop", Json::object(), false, "main", [&](ipc::Reply) { b.set_value(); }}, app);
  // Lets the stop reach its wait while the start is still held at the gate, which is the situation
  // under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release_first.set_value();
  // Both replies must be in before the order is read, since each reply follows the entry its body
  // recorded.
  a.get_future().wait();
  b.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"start", "stop"}));
}
