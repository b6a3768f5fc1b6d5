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
#include "host/fake/fake_app.hpp"
#include "host/posix/posix_launcher.hpp"
#include "llama_launch/llama_server_launch.hpp"
#include "llama_launch/server_setup.hpp"
#include "settings/app_settings.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;
using testing_support::LogLine;

constexpr const char* kModel = "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf";

// A fake llama-server: records its arguments beside itself, writes a few lines and exits 3.
constexpr const char* kFakeServer = R"(#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/args.txt"
echo "$LLAMA_ARG_THREADS $OMP_WAIT_POLICY" > "$(dirname "$0")/threads.txt"
echo "server listening"
echo "   "
echo ""
printf 'bad \377 byte\n'
echo "  loading model  " >&2
printf 'no line end'
exit 3
)";

class LlamaLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("llama-launch-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(bin());
    fs::create_directories(models());
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    app_ = std::make_unique<host::fake::FakeApp>();
    app_->services().manage<host::Launcher>(std::make_shared<host::posix::PosixLauncher>(bin()));
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(root_);
  }

  fs::path bin() const { return root_ / "bin"; }
  fs::path models() const { return root_ / "config" / "scrivlet" / "models"; }
  void install_server(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "llama-server") << kFakeServer;
    fs::permissions(dir / "llama-server", fs::perms::owner_all);
  }
  void install_server() { install_server(bin()); }
  void add_model(const std::string& name) { std::ofstream(models() / name) << "gguf"; }

  std::vector<std::string> texts(level_enum level) {
    std::vector<std::string> out;
    for (auto& line : logs_.lines())
      if (line.target == "app_lib" && line.level == level) out.push_back(line.text);
    return out;
  }
  // Waits for the reader's end line.
  bool wait_for_end() {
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

  std::ifstream args_file(bin() / "args.txt");
  std::vector<std::string> args;
  for (std::string line; std::getline(args_file, line);) args.push_back(line);
  EXPECT_EQ(args, (std::vector<std::string>{"--model", (models() / kModel).string(), "--host", "127.0.0.1", "--port",
                                            "8080", "--ctx-size", "8192", "--n-gpu-layers", "99"}));

  const std::string quoted_path = '"' + (models() / kModel).string() + '"';
  const std::string threads = std::to_string(llama_launch::llama_server_threads(std::thread::hardware_concurrency()));
  std::ifstream threads_file(bin() / "threads.txt");
  std::string threads_seen;
  std::getline(threads_file, threads_seen);
  EXPECT_EQ(threads_seen, threads + " passive");
  EXPECT_EQ(texts(spdlog::level::info),
            (std::vector<std::string>{
                "🔵 Checking LLM settings...", std::string("✓ LLM enabled: ") + kModel,
                "✓ Found active LLM model at " + quoted_path, "✓ llama-server sidecar command created",
                "✓ Using llama-server beside the program: \"" + (bin() / "llama-server").string() + '"',
                "llama-server runs on " + threads + " threads", "✓ llama-server sidecar spawned successfully", "[llama-server] server listening",
                "[llama-server] bad \xEF\xBF\xBD byte", "[llama-server] no line end",
                "[llama-server] Terminated with payload: TerminatedPayload { code: Some(3), signal: None }"}));
  EXPECT_EQ(texts(spdlog::level::warn), std::vector<std::string>{"[llama-server] loading model"});
  EXPECT_TRUE(texts(spdlog::level::err).empty());
}

TEST_F(LlamaLaunch, StartsNothingWithoutAUsableModel) {
  install_server();
  fs::create_directories(models() / "folder.gguf");
  std::ofstream(models().parent_path() / "outside.gguf") << "gguf";
  const std::string not_found_hint = "Please download the model from Settings → AI Models";

  ASSERT_TRUE(llama_launch::launch_llama_server(*app_, std::nullopt));
  EXPECT_EQ(texts(spdlog::level::info),
            (std::vector<std::string>{"🔵 Checking LLM settings...", "LLM processing disabled (no active model set)",
                                      llama_launch::kNoLlmModelHint}));

  for (const std::string name : {kModel, "folder.gguf", "../outside.gguf", ""}) {
    ASSERT_TRUE(llama_launch::launch_llama_server(*app_, name));
    EXPECT_EQ(texts(spdlog::level::warn).back(), "✗ Active LLM model '" + name + "' not found, llama-server not started");
    EXPECT_EQ(texts(spdlog::level::info).back(), not_found_hint);
  }
  EXPECT_FALSE(fs::exists(bin() / "args.txt"));
}

TEST_F(LlamaLaunch, ReadsTheActiveModelFromTheSettings) {
  // No settings registered: counts as no active model.
  ASSERT_TRUE(llama_launch::launch_llama_server(*app_));
  EXPECT_EQ(texts(spdlog::level::info).back(), llama_launch::kNoLlmModelHint);

  fs::create_directories(root_ / "data");
  auto settings = settings::AppSettings::create(root_ / "data" / "scrivlet.db");
  ASSERT_TRUE(settings) << settings.error();
  // Stored as the settings page would have stored it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root_ / "data" / "scrivlet.db").c_str(), &db), SQLITE_OK);
  const std::string sql = std::string("UPDATE app_settings SET value = '") + kModel + "' WHERE key = 'active_llm_model'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
  app_->services().manage(std::make_shared<common::Guarded<settings::AppSettings>>(std::move(*settings)));
  const size_t before = logs_.lines().size();
  ASSERT_TRUE(llama_launch::launch_llama_server(*app_));
  EXPECT_EQ(texts(spdlog::level::warn).back(), std::string("✗ Active LLM model '") + kModel + "' not found, llama-server not started");
  // The settings read logs from its own target; the launch announces the check before it.
  auto lines = logs_.lines();
  std::vector<std::string> in_order;
  for (size_t i = before; i < lines.size(); ++i) in_order.push_back(lines[i].text);
  ASSERT_GE(in_order.size(), 2u);
  EXPECT_EQ(in_order[0], "🔵 Checking LLM settings...");
  EXPECT_EQ(in_order[1], std::string("Active LLM model: ") + kModel);
}

TEST_F(LlamaLaunch, MissingExecutableIsLoggedAndStartUpGoesOn) {
  add_model(kModel);
  ASSERT_TRUE(llama_launch::launch_llama_server(*app_, kModel));
  EXPECT_EQ(texts(spdlog::level::err),
            (std::vector<std::string>{
                "✗ Failed to spawn llama-server sidecar: No such file or directory (os error 2)",
                "Error details: LaunchError { message: \"No such file or directory (os error 2)\", os_error: 2 }"}));
  EXPECT_EQ(texts(spdlog::level::warn),
            (std::vector<std::string>{
                "The sidecar may not be available in development mode.",
                "The app will continue, but LLM features will not work until the server is started manually."}));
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
  unsetenv("LLAMA_ARG_THREADS");
  ASSERT_TRUE(wait_for_end());
  std::ifstream threads_file(bin() / "threads.txt");
  std::string threads_seen;
  std::getline(threads_file, threads_seen);
  EXPECT_EQ(threads_seen, "3 passive");
  for (const auto& text : texts(spdlog::level::info)) EXPECT_FALSE(text.starts_with("llama-server runs on")) << text;
}

// Beside the program first, then where an installed program keeps it, then PATH.
TEST_F(LlamaLaunch, FindsTheServerBesideInstalledOrOnPath) {
  const fs::path program_dir = root_ / "prefix" / "bin";
  const fs::path installed = root_ / "prefix" / "libexec" / "scrivlet";
  const fs::path on_path = root_ / "own-build";
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", ("/nonexistent::" + on_path.string()).c_str(), 1);
  EXPECT_EQ(llama_launch::find_llama_server(program_dir / "llama-server"), std::nullopt);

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
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_TRUE(llama_launch::launch_llama_server(*app_, kModel));
  close(holder);
  EXPECT_EQ(texts(spdlog::level::err),
            std::vector<std::string>{"✗ Port 8080 on 127.0.0.1 is in use by another program: llama-server not started"});
  EXPECT_FALSE(fs::exists(bin() / "args.txt"));
}

TEST_F(LlamaLaunch, NoLauncherMeansNoCommand) {
  host::fake::FakeApp bare;
  add_model(kModel);
  ASSERT_TRUE(llama_launch::launch_llama_server(bare, kModel));
  EXPECT_EQ(texts(spdlog::level::err),
            std::vector<std::string>{"✗ Failed to create llama-server sidecar command: no companion-process launcher"});
}

}  // namespace
