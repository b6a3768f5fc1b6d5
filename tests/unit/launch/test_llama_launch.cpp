/*
 * Tests the launch of the llama-server companion process: choosing the model, finding the
 * executable, passing arguments and environment, logging the output, and sending nothing to a
 * foreign program on the port. The LlamaLaunch fixture gives each test its own folders, a fake app
 * with a real process launcher, and a log capture. A shell script plays the server and leaves what
 * it was given in files beside itself. Tests that let it run wait for its end line before they
 * read those files. Port 8080 must be free, and the environment variables set here hold for the
 * whole test process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/guarded.hpp"
#include "ai/llama.hpp"
#include "fake_llama_server.hpp"
#include "host/fake/fake_app.hpp"
#include "host/fake/fake_platform.hpp"
#include "llama_launch/own_server.hpp"
#include "host/posix/posix_launcher.hpp"
#include "llama_launch/llama_server_launch.hpp"
#include "llama_launch/server_setup.hpp"
#include "prompts/prompt_manager.hpp"
#include "settings/app_settings.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;
using testing_support::LogLine;

constexpr const char* kModel = "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf";

// A fake llama-server: records its arguments beside itself, writes a few lines and exits 3.
constexpr const char* kFakeServer = R"sh(#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/args.txt"
echo "$LLAMA_ARG_THREADS $OMP_WAIT_POLICY" > "$(dirname "$0")/threads.txt"
echo "$LLAMA_API_KEY $LLAMA_ARG_CORS_ORIGINS $LLAMA_ARG_CORS_CREDENTIALS" > "$(dirname "$0")/access.txt"
echo "server listening"
echo "I the key is $LLAMA_API_KEY"
echo "   "
echo ""
printf 'bad \377 byte\n'
echo "  loading model  " >&2
echo "0.00.012.345 W srv  load: a warning" >&2
echo "  and its second line" >&2
echo "E failed to do something" >&2
printf 'W srv  init: api_keys: ****%s\n' "$(echo "$LLAMA_API_KEY" | cut -c61-64)" >&2
printf 'no line end'
exit 3
)sh";

class LlamaLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test programs that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("llama-launch-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(bin());
    fs::create_directories(models());
    // The launch looks for models under XDG_CONFIG_HOME, so this has to point into root_ before a
    // test launches anything; models() spells out the same path. The final 1 overwrites a value
    // the user already has.
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    app_ = std::make_unique<host::fake::FakeApp>();
    // A real launcher in an otherwise fake app: the script runs as a true child process, and bin()
    // is the folder in which the launcher looks for companion programs.
    app_->services().manage<host::Launcher>(std::make_shared<host::posix::PosixLauncher>(bin()));
  }
  void TearDown() override {
    // The app and its services, launcher included, go before the folders they work in.
    app_.reset();
    fs::remove_all(root_);
  }

  fs::path bin() const { return root_ / "bin"; }
  fs::path models() const { return root_ / "config" / "scrivlet" / "models"; }
  void install_server(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "llama-server") << kFakeServer;
    // Without the execute permission the spawn would be denied and no server would run.
    fs::permissions(dir / "llama-server", fs::perms::owner_all);
  }
  void install_server() { install_server(bin()); }
  // The content is a dummy: these tests never load a model, the launch only needs a regular file
  // of that name.
  void add_model(const std::string& name) { std::ofstream(models() / name) << "gguf"; }

  std::vector<std::string> texts(level_enum level) {
    std::vector<std::string> out;
    // Lines of other log targets are left out, so whole lists can be compared even when another
    // component logs in between.
    for (auto& line : logs_.lines())
      if (line.target == "app_lib" && line.level == level) out.push_back(line.text);
    return out;
  }
  // Waits for the reader's end line.
  bool wait_for_end() {
    // The launch returns while the server still runs, so the log is polled, 1000 times 10 ms or
    // about ten seconds. An end line from an earlier server in the same test would match at once,
    // so this can wait for only one server run per test.
    for (int i = 0; i < 1000; ++i) {
      for (auto& text : texts(spdlog::level::info))
        if (text.starts_with("[llama-server] Terminated")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path root_;
  testing_support::LogCapture logs_;
  std::unique_ptr<host::fake::FakeApp> app_;
};

TEST_F(LlamaLaunch, StartsTheServerWithItsArgumentsAndLogsItsOutput) {
  install_server();
  add_model(kModel);
  ASSERT_TRUE(llama_launch::launch_llama_server(*app_, kModel));
  ASSERT_TRUE(wait_for_end());

  // The script prints one argument per line, so reading by line gives back the exact argument
  // list, including the model's full path.
  std::ifstream args_file(bin() / "args.txt");
  std::vector<std::string> args;
  for (std::string line; std::getline(args_file, line);) args.push_back(line);
  EXPECT_EQ(args, (std::vector<std::string>{"--model", (models() / kModel).string(), "--host", "127.0.0.1", "--port",
                                            "8080", "--ctx-size", "8192", "--n-gpu-layers", "99"}));

  const std::string quoted_path = '"' + (models() / kModel).string() + '"';
  // Computed with the program's own function, so the expected count fits whatever number of cores
  // the test machine has.
  const std::string threads = std::to_string(llama_launch::llama_server_threads(std::thread::hardware_concurrency()));
  std::ifstream threads_file(bin() / "threads.txt");
  std::string threads_seen;
  std::getline(threads_file, threads_seen);
  EXPECT_EQ(threads_seen, threads + " passive");
  // The whole list is compared, so a missing, extra or reordered line fails. The script's blank
  // and empty lines leave no entry, the `I ` marker is cut off, the key is replaced by `(key)`,
  // the invalid byte \377 becomes the three-byte replacement character, and the last line arrives
  // although it has no line end. The exit status 3 shows up as `Some(3)`.
  EXPECT_EQ(texts(spdlog::level::info),
            (std::vector<std::string>{
                "🔵 Checking LLM settings...", std::string("✓ LLM enabled: ") + kModel,
                "✓ Found active LLM model at " + quoted_path, "✓ llama-server sidecar command created",
                "✓ Using llama-server beside the program: \"" + (bin() / "llama-server").string() + '"',
                "llama-server runs on " + threads + " threads", "✓ llama-server sidecar spawned successfully", "[llama-server] server listening",
                "[llama-server] the key is (key)",
                "[llama-server] bad \xEF\xBF\xBD byte", "[llama-server] loading model", "[llama-server] no line end",
                "[llama-server] Terminated with payload: TerminatedPayload { code: Some(3), signal: None }"}));
  // The server's own level marker decides; a line with no marker keeps the level of the line
  // before it on the same stream.
  EXPECT_EQ(texts(spdlog::level::warn),
            (std::vector<std::string>{"[llama-server] srv  load: a warning", "[llama-server] and its second line",
                                      "[llama-server] srv  init: api_keys: (hidden)"}));
  // The end of the server is logged twice: the plain end line at info level above, and this one at
  // error level, which tells the user what stops working.
  EXPECT_EQ(texts(spdlog::level::err),
            (std::vector<std::string>{"[llama-server] failed to do something",
                                      "✗ llama-server ended (exit code 3): language-model clean-up is off until "
                                      "Scrivlet restarts"}));

  // A fresh random key and cross-origin replies for no web page, through the environment only.
  std::ifstream access_file(bin() / "access.txt");
  // The script writes the three values on one line with spaces between them, so an unset variable
  // would shift the others and fail the checks below.
  std::string key, origins, credentials;
  access_file >> key >> origins >> credentials;
  EXPECT_THAT(key, testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(origins, "http://127.0.0.1:8080");
  EXPECT_EQ(credentials, "false");
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.text.find(key), std::string::npos) << line.text;
    // The last four of the 64 characters are what the script prints behind `****`. A server that
    // masks its key that way still shows this part, so the log has to hide it as well.
    EXPECT_EQ(line.text.find(key.substr(60)), std::string::npos) << line.text;
  }
  // Each call must make a new key; with 64 hex digits two equal ones are out of the question in
  // practice.
  EXPECT_NE(llama_launch::new_api_key(), llama_launch::new_api_key());
}

TEST(ServerLines, TheServersOwnLevelMarkerDecides) {
  using spdlog::level::debug, spdlog::level::err, spdlog::level::info, spdlog::level::warn;
  // `previous` is the level of the line before, which a line without a marker takes over.
  struct Case {
    std::string_view line;
    spdlog::level::level_enum previous, level;
    std::string_view text;
  };
  // A marker is a single letter standing alone, either first or after a timestamp of the server's
  // form. `Is a sentence` therefore stays info, and `12.34 I` does not count and keeps the
  // previous err. Timestamp and letter are cut from the text, whereas the words `error:` and
  // `warning:` set the level but remain in it.
  for (const Case& c : std::initializer_list<Case>{
           {"0.00.120.005 I srv  main: listening", warn, info, "srv  main: listening"},
           {"1.02.000.999 W common_init: a warning", info, warn, "common_init: a warning"},
           {"E srv  failed", info, err, "srv  failed"},
           {"0.00.000.001 D slot details", info, debug, "slot details"},
           {"a later line of the message", warn, warn, "a later line of the message"},
           {"error: invalid argument: --bogus", info, err, "error: invalid argument: --bogus"},
           {"warning: no usable GPU found", info, warn, "warning: no usable GPU found"},
           {"Is a sentence, not a marker", info, info, "Is a sentence, not a marker"},
           {"12.34 I not a timestamp", err, err, "12.34 I not a timestamp"},
       }) {
    auto got = llama_launch::classify_server_line(c.line, c.previous);
    EXPECT_EQ(got.level, c.level) << c.line;
    EXPECT_EQ(got.text, c.text) << c.line;
  }
}

TEST_F(LlamaLaunch, StartsNothingWithoutAUsableModel) {
  install_server();
  // A folder with a model's name: a check that merely asks whether the path exists would accept
  // it.
  fs::create_directories(models() / "folder.gguf");
  // This file really exists, one level above the models folder, so refusing `../outside.gguf`
  // shows that names leading out of the folder are turned down, not just missing files.
  std::ofstream(models().parent_path() / "outside.gguf") << "gguf";

  // No model set is a normal state: the launch succeeds, gives a hint and warns about nothing.
  ASSERT_TRUE(llama_launch::launch_llama_server(*app_, std::nullopt));
  EXPECT_EQ(texts(spdlog::level::info),
            (std::vector<std::string>{"🔵 Checking LLM settings...", "LLM processing disabled (no active model set)",
                                      llama_launch::kNoLlmModelHint}));

  // The empty name differs from std::nullopt above: it counts as a model that is set but not
  // found, so it gets the warning.
  for (const std::string name : {kModel, "folder.gguf", "../outside.gguf", ""}) {
    ASSERT_TRUE(llama_launch::launch_llama_server(*app_, name));
    EXPECT_EQ(texts(spdlog::level::warn).back(), "✗ Active LLM model '" + name + "' not found, llama-server not started");
    EXPECT_EQ(texts(spdlog::level::info).back(),
              "Put the model file \"" + name + "\" in \"" + models().string() +
                  "\", or make another model active with the set_active_llm_model command");
  }
  // args.txt is the first thing the script writes, so it serves as the trace of a server that ran.
  EXPECT_FALSE(fs::exists(bin() / "args.txt"));
}

TEST_F(LlamaLaunch, ReadsTheActiveModelFromTheSettings) {
  // No settings registered: counts as no active model.
  ASSERT_TRUE(llama_launch::launch_llama_server(*app_));
  EXPECT_EQ(texts(spdlog::level::info).back(), llama_launch::kNoLlmModelHint);

  fs::create_directories(root_ / "data");
  // Creating the settings also puts the `active_llm_model` row in place, which the UPDATE below
  // relies on.
  auto settings = settings::AppSettings::create(root_ / "data" / "scrivlet.db");
  ASSERT_TRUE(settings) << settings.error();
  // Stored as the settings page would have stored it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root_ / "data" / "scrivlet.db").c_str(), &db), SQLITE_OK);
  const std::string sql = std::string("UPDATE app_settings SET value = '") + kModel + "' WHERE key = 'active_llm_model'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // An UPDATE that matches no row still returns SQLITE_OK, so only the change count proves that
  // the value was stored.
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
  app_->services().manage(std::make_shared<common::Guarded<settings::AppSettings>>(std::move(*settings)));
  // Marks the end of the log so far, so the lines of the first launch do not count in the order
  // check below.
  const size_t before = logs_.lines().size();
  ASSERT_TRUE(llama_launch::launch_llama_server(*app_));
  // The model file was never added, so the warning alone shows that the name came out of the
  // database, and no server is started.
  EXPECT_EQ(texts(spdlog::level::warn).back(), std::string("✗ Active LLM model '") + kModel + "' not found, llama-server not started");
  // The settings read logs from its own target; the launch announces the check before it.
  auto lines = logs_.lines();
  std::vector<std::string> in_order;
  for (size_t i = before; i < lines.size(); ++i) in_order.push_back(lines[i].text);
  // Stops the test before the two fixed indexes could reach past the end.
  ASSERT_GE(in_order.size(), 2u);
  EXPECT_EQ(in_order[0], "🔵 Checking LLM settings...");
  EXPECT_EQ(in_order[1], std::string("Active LLM model: ") + kModel);
}

TEST_F(LlamaLaunch, MissingExecutableIsLoggedAndStartUpGoesOn) {
  add_model(kModel);
  // No server is installed in bin(), so the spawn fails with error 2, yet the launch still reports
  // success: a missing server must not stop the program from starting.
  ASSERT_TRUE(llama_launch::launch_llama_server(*app_, kModel));
  EXPECT_EQ(texts(spdlog::level::err),
            (std::vector<std::string>{
                "✗ Failed to spawn llama-server sidecar: No such file or directory (os error 2)",
                "Error details: LaunchError { message: \"No such file or directory (os error 2)\", os_error: 2 }"}));
  EXPECT_EQ(texts(spdlog::level::warn),
            (std::vector<std::string>{
                "The sidecar may not be available in development mode.",
                "The app will continue, but LLM features will not work until the server is started manually."}));
  // Only the last two info lines matter here; the ones before them are the usual launch messages.
  auto info = texts(spdlog::level::info);
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info[info.size() - 2], "App data dir: \"" + (root_ / "data" / "com.scrivlet.app").string() + "\"");
  EXPECT_EQ(info.back(), "Current working directory: Some(\"" + fs::current_path().string() + "\")");
}

TEST_F(LlamaLaunch, UsersOwnThreadCountWins) {
  install_server();
  add_model(kModel);
  setenv("LLAMA_ARG_THREADS", "3", 1);
  ASSERT_TRUE(llama_launch::launch_llama_server(*app_, kModel));
  // The child already has its copy of the environment, so the variable can go at once and does not
  // reach later tests.
  unsetenv("LLAMA_ARG_THREADS");
  ASSERT_TRUE(wait_for_end());
  std::ifstream threads_file(bin() / "threads.txt");
  std::string threads_seen;
  std::getline(threads_file, threads_seen);
  EXPECT_EQ(threads_seen, "3 passive");
  // That message announces a count chosen by the program, so it must not appear when the user's
  // value is kept.
  for (const auto& text : texts(spdlog::level::info)) EXPECT_FALSE(text.starts_with("llama-server runs on")) << text;
}

// Beside the program first, then where an installed program keeps it, then PATH.
TEST_F(LlamaLaunch, FindsTheServerBesideInstalledOrOnPath) {
  const fs::path program_dir = root_ / "prefix" / "bin";
  // The installed place is found relative to the program's folder: from prefix/bin over to
  // prefix/libexec/scrivlet.
  const fs::path installed = root_ / "prefix" / "libexec" / "scrivlet";
  const fs::path on_path = root_ / "own-build";
  // Kept as a string because the pointer from getenv may no longer be valid after setenv.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The search has to get past a folder that does not exist and an empty entry before it reaches
  // the real one. Nothing is installed yet, so the first lookup finds nothing.
  setenv("PATH", ("/nonexistent::" + on_path.string()).c_str(), 1);
  EXPECT_EQ(llama_launch::find_llama_server(program_dir / "llama-server"), std::nullopt);

  // The places are filled from the lowest rank to the highest, and the earlier servers stay where
  // they are. Each step thus shows that the new place wins over those already filled; in the
  // opposite order the first find would hide the rest.
  install_server(on_path);
  auto found = llama_launch::find_llama_server(program_dir / "llama-server");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, on_path / "llama-server");
  EXPECT_EQ(found->where, "on PATH");

  install_server(installed);
  found = llama_launch::find_llama_server(program_dir / "llama-server");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, installed / "llama-server");
  EXPECT_EQ(found->where, "installed with the program");

  install_server(program_dir);
  found = llama_launch::find_llama_server(program_dir / "llama-server");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, program_dir / "llama-server");
  // PATH belongs to the whole process, and later tests start shell scripts that need the usual
  // tools.
  setenv("PATH", saved_path.c_str(), 1);
}

// Another program on port 8080: a clear message, no server started to fail on the port.
TEST_F(LlamaLaunch, PortHeldByAnotherProgramStartsNoServer) {
  install_server();
  add_model(kModel);
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;  // connections of an earlier server may linger in TIME_WAIT
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "port 8080 is busy";
  // Listening is enough to hold the port; the test never accepts a connection.
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_TRUE(llama_launch::launch_llama_server(*app_, kModel));
  // Frees the port straight after the launch, as other tests need it.
  close(holder);
  EXPECT_EQ(texts(spdlog::level::err),
            std::vector<std::string>{"✗ Port 8080 on 127.0.0.1 is in use by another program: llama-server not started"});
  EXPECT_FALSE(fs::exists(bin() / "args.txt"));
}

TEST_F(LlamaLaunch, NoLauncherMeansNoCommand) {
  // A second app without the launcher that SetUp registers. The launch logs one error and still
  // returns success.
  host::fake::FakeApp bare;
  add_model(kModel);
  ASSERT_TRUE(llama_launch::launch_llama_server(bare, kModel));
  EXPECT_EQ(texts(spdlog::level::err),
            std::vector<std::string>{"✗ Failed to create llama-server sidecar command: no companion-process launcher"});
}

// The check reads the kernel's socket tables: a listener of the server's process passes, any
// other program's does not.
TEST(OwnServerCheck, OnlyAListenerOfTheServersOwnProcessPasses) {
  // Picks its own port, which is then read from the text after the last colon of its base URL.
  scrivlet_test::FakeLlamaServer listener;  // in this process
  const auto port = static_cast<uint16_t>(std::stoi(listener.base_url().substr(listener.base_url().rfind(':') + 1)));
  const auto listeners = llama_launch::loopback_listeners(port);
  ASSERT_EQ(listeners.size(), 1u);
  // The socket's inode number links the two sides: the kernel's table lists it for the port, and
  // the process holds a socket with the same number. That is how a port is traced to its owner.
  EXPECT_TRUE(llama_launch::socket_inodes_of(getpid()).contains(*listeners.begin()));

  int foreign_reports = 0;
  llama_launch::OwnServer own(port, [&] { ++foreign_reports; });
  // The calls below walk one object through its states: nothing started, our own process, another
  // process, ended. Only the second state gives no refusal.
  EXPECT_EQ(own.refusal(), llama_launch::kForeignListener);  // nothing started: whoever listens is not ours
  own.started(getpid());
  EXPECT_EQ(own.refusal(), std::nullopt);
  own.started(getppid());  // another process: the listener is not among its sockets
  EXPECT_EQ(own.refusal(), llama_launch::kForeignListener);
  own.ended();
  EXPECT_EQ(own.refusal(), llama_launch::kForeignListener);
  // Three refusals with two starts in between, yet one report: started() on the same object does
  // not make it report again.
  EXPECT_EQ(foreign_reports, 1);  // told once
}

TEST(OwnServerCheck, ReadsTheKernelsSocketTables) {
  // 127.0.0.1:8080 and 0.0.0.0:8080 listening, one connection to 8080, a listener on 8081.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 100 0 0 10 0\n"
      "   2: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 333 1 0 20 4 0 10 -1\n"
      "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 444 1 0 100 0 0 10 0\n"
      "   4: 0101A8C0:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 555 1 0 100 0 0 10 0\n";
  EXPECT_EQ(llama_launch::loopback_listeners(tcp, false, 8080), (std::set<uint64_t>{111, 222}));
  // [::]:8080 takes IPv4 connections too; [::1]:8080 and a mapped 192.168.1.1 do not.
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 666 1 0 100 0 0 10 0\n"
      "   1: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 777 1 0 100 0 0 10 0\n"
      "   2: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 888 1 0 100 0 0 10 0\n"
      "   3: 0000000000000000FFFF00000101A8C0:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 999 1 0 100 0 0 10 0\n";
  EXPECT_EQ(llama_launch::loopback_listeners(tcp6, true, 8080), (std::set<uint64_t>{666, 888}));
  // An empty table gives an empty set, which means that nobody listens.
  EXPECT_TRUE(llama_launch::loopback_listeners("", false, 8080).empty());
}

// Another program on the server's port gets no dictated word: not when it held the port before
// the start, not when it took the port after our server ended. The user is told once.
TEST_F(LlamaLaunch, AnotherProgramOnThePortReceivesNothing) {
  install_server();  // ends at once, as a crashed server would
  add_model(kModel);
  auto notifier = std::make_shared<host::fake::FakeNotifier>();
  app_->services().manage<host::Notifier>(notifier);
  // One processor, registered as a service before the launch and also used by dictate below, so
  // the program and the test work on the same object.
  auto shared = std::make_shared<common::Guarded<ai::LlamaProcessor>>(ai::LlamaProcessor::create());
  app_->services().manage(shared);
  const std::string words = "the launch code is four two seven";
  // Goes through a dictation's steps: fetch the processor, ask whether the server is ready, then
  // send the text regardless. Both the readiness answer and the sending have to refuse.
  auto dictate = [&] {
    auto processor = ai::working_processor(*shared, std::string(kModel));
    EXPECT_FALSE(processor->is_server_ready());
    auto result = processor->process_single_chunk(words, *prompts::PromptManager::get_prompt_for_model(
                                                             "remove_disfluencies", std::string(kModel)),
                                                  ai::disfluency_options());
    EXPECT_FALSE(result);
    return result ? std::string() : result.error();
  };

  {  // held before the start
    // This listener lives in the test process, which is not a server started by the launch, so it
    // counts as foreign.
    scrivlet_test::FakeLlamaServer foreign(8080);
    ASSERT_TRUE(llama_launch::launch_llama_server(*app_, kModel));
    EXPECT_FALSE(fs::exists(bin() / "args.txt"));
    dictate();
    // Calls the inference without asking for readiness first, so the refusal has to sit in the
    // sending step itself. The expected text shows that the request failed for the foreign
    // listener and not for a closed port.
    auto direct = ai::working_processor(*shared, std::string(kModel))
                      ->run_inference(words, *prompts::PromptManager::get_prompt_for_model("remove_disfluencies",
                                                                                           std::string(kModel)),
                                      std::nullopt);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), std::string("Failed to send request to llama-server: ") + llama_launch::kForeignListener);
    // Counts raw bytes, so even a partial request would be noticed.
    EXPECT_EQ(foreign.bytes_received(), 0u);
  }
  // Several refusals have happened by now, in dictate and in the direct call, but the user gets
  // one notice.
  ASSERT_EQ(notifier->notices().size(), 1u);
  EXPECT_THAT(notifier->notices()[0].body, testing::HasSubstr("Another program listens on 127.0.0.1:8080"));
  EXPECT_EQ(texts(spdlog::level::err).back(),
            "✗ Another program listens on 127.0.0.1:8080, the language-model server's port: nothing is sent to it, "
            "dictations are pasted without language-model clean-up");

  {  // taken after our server ended
    // The foreign listener went away with the block above, so the port is free and the server
    // really starts this time.
    ASSERT_TRUE(llama_launch::launch_llama_server(*app_, kModel));
    // The script must have ended before the next listener takes the port, otherwise this would not
    // be the case of a server that is gone.
    ASSERT_TRUE(wait_for_end());
    scrivlet_test::FakeLlamaServer foreign(8080);
    dictate();
    EXPECT_EQ(foreign.bytes_received(), 0u);
    EXPECT_TRUE(foreign.requests().empty());
  }
  // The second launch may warn the user once more, which makes two notices in total.
  EXPECT_EQ(notifier->notices().size(), 2u);  // once per start of the server
}

}  // namespace
