// The language-model paths against the real llama-server: started by the program's own launch
// step on 127.0.0.1:8080, with a Qwen2-shaped model of random weights and the real Qwen2
// tokenizer (tests/support/make_random_llm.py), and reached through the program's client, its
// commands and the dictation stop on the in-memory host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "ai/commands.hpp"
#include "ai/llama.hpp"
#include "audio/processor.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "fake_llama_server.hpp"
#include "host/fake/fake_app.hpp"
#include "host/fake/fake_audio.hpp"
#include "host/fake/fake_platform.hpp"
#include "host/posix/posix_launcher.hpp"
#include "hotkey_recording/commands.hpp"
#include "hotkey_recording/state.hpp"
#include "llama_launch/llama_server_launch.hpp"
#include "llama_launch/server_setup.hpp"
#include "overlay/overlay.hpp"
#include "settings/app_settings.hpp"
#include "tests/support/invoke.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ipc::Json;

namespace {

// The catalogue's default language model's file name, so that its prompt variants are used.
constexpr const char* kModel = "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf";
// Loading takes a second on an idle machine; a busy CI machine gets far more.
constexpr auto kReadyWithin = 180s;

const fs::path kServer = SCRIVLET_LLAMA_SERVER;

// The random-weight model that the test llama_tiny_model makes with our tool.
const fs::path kTinyModel = SCRIVLET_LLAMA_TINY_MODEL;

// Processes running the built server, by their executable.
std::vector<pid_t> server_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  const fs::path server = fs::canonical(kServer, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) == server) out.push_back(std::stoi(name));
  }
  return out;
}

bool eventually(const std::function<bool()>& condition, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// One HTTP exchange on a new connection to 127.0.0.1:8080: the whole reply, until the server closes.
std::string exchange(const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

std::vector<float> tone(size_t frames) {
  std::vector<float> out(frames);
  for (size_t i = 0; i < frames; ++i) out[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  return out;
}

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_processes().empty()) << "a llama-server of this build is already running";
    ASSERT_FALSE(llama_launch::loopback_port_in_use(8080)) << "port 8080 is taken";
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // The server inherits this: its /slots report then carries the text of each slot's last
    // answer, which a test compares with what was pasted.
    setenv("LLAMA_SERVER_SLOTS_DEBUG", "1", 1);
    const fs::path models = home / "config/scrivlet/models";
    fs::create_directories(models);
    ASSERT_TRUE(fs::exists(kTinyModel)) << kTinyModel << " is missing: run the test llama_tiny_model first";
    fs::create_symlink(kTinyModel, models / kModel);
    fs::copy_file(fs::path(SCRIVLET_FIXTURES_DIR) / "whisper/models/micro-f16.bin", models / "ggml-base.bin");

    app = std::make_unique<host::fake::FakeApp>();
    auto& services = app->services();
    // The server is the companion "beside the program".
    services.manage<host::Launcher>(std::make_shared<host::posix::PosixLauncher>(kServer.parent_path()));
    services.manage<host::AudioInput>(mic);
    services.manage<host::PanelHost>(panels);
    services.manage<host::Clipboard>(clipboard);
    services.manage<host::Paster>(paster);
    ASSERT_TRUE(overlay::init_recording_overlay(*app));
    services.manage(std::make_shared<hotkey_recording::SharedHotkeyState>(hotkey_recording::HotkeyState::create()));
    services.manage(std::make_shared<common::Guarded<audio::AudioProcessor>>());
    auto settings = settings::AppSettings::create(home / "scrivlet.db");
    ASSERT_TRUE(settings) << settings.error();
    ASSERT_TRUE(settings->set_active_llm_model(kModel));
    services.manage(std::make_shared<common::Guarded<settings::AppSettings>>(std::move(*settings)));
    auto database = db::Db::create((home / "scrivlet.db").native());
    ASSERT_TRUE(database) << database.error();
    db = *database;
    services.manage(db);
    services.manage(llama);
    hotkey_recording::register_hotkey_recording_commands(table);
    ai::register_ai_commands(table);
  }

  void TearDown() override {
    runtime.wait_idle();
    app.reset();  // as the program ends: the launcher stops its companions
    EXPECT_TRUE(eventually([] { return server_processes().empty(); }, 10s)) << "llama-server outlived the program";
  }

  void launch() { ASSERT_TRUE(llama_launch::launch_llama_server(*app)); }
  pid_t server_pid() {
    pid_t pid = 0;
    eventually([&] {
      auto all = server_processes();
      if (all.size() == 1) pid = all[0];
      return pid != 0;
    }, 10s);
    return pid;
  }
  bool ready() { return invoke("is_llama_server_ready").value_or(Json(false)) == Json(true); }
  // Ready, with the clean-up prompt prepared (which would otherwise be the latest answer).
  void wait_until_ready() {
    ASSERT_TRUE(eventually([&] { return ready(); }, kReadyWithin)) << "the server never got ready";
    ASSERT_TRUE(eventually([&] { return logged_containing("✓ Clean-up prompt prepared in "); }, 60s));
  }
  // The key the program gave its server, from the server's environment (readable by its user only).
  static std::string server_key(pid_t pid) {
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    for (std::string entry; std::getline(environ, entry, '\0');)
      if (entry.starts_with("LLAMA_API_KEY=")) return entry.substr(14);
    return {};
  }

  bool logged_containing(const std::string& fragment) {
    for (const auto& line : logs.lines())
      if (line.text.find(fragment) != std::string::npos) return true;
    return false;
  }
  ipc::Reply invoke(const std::string& name, Json args = Json::object()) {
    return testing_support::invoke(table, *app, runtime, name, std::move(args));
  }
  // Records a second of a tone, then stops: what the stop pasted.
  ipc::Reply dictate() {
    mic->set_microphone({.config = {16000, 1}, .buffers = {tone(16000)}});
    EXPECT_TRUE(invoke("start_hotkey_recording"));
    std::this_thread::sleep_for(150ms);
    return invoke("stop_hotkey_recording");
  }
  // The text of the server's latest answer, as its slot report gives it.
  std::string last_answer() {
    ai::PeerPolicy with_key{server_key(server_pid()), {}};
    auto reply = ai::HttpClient().get("http://127.0.0.1:8080/slots", 10s, {}, &with_key);
    if (!reply || reply->status != 200) return "(no slot report)";
    const Json slots = Json::parse(reply->body);
    const Json* latest = nullptr;
    for (const auto& slot : slots)
      if (slot.contains("id_task") && (!latest || slot["id_task"] > (*latest)["id_task"])) latest = &slot;
    return latest ? std::string(common::trim((*latest)["generated"].get<std::string>())) : "(no answer)";
  }

  testing_support::TempDir home;
  testing_support::LogCapture logs;
  std::unique_ptr<host::fake::FakeApp> app;
  std::shared_ptr<host::fake::FakeAudioInput> mic = std::make_shared<host::fake::FakeAudioInput>();
  std::shared_ptr<host::fake::FakePanelHost> panels = std::make_shared<host::fake::FakePanelHost>();
  std::shared_ptr<host::fake::FakeClipboard> clipboard = std::make_shared<host::fake::FakeClipboard>();
  std::shared_ptr<host::fake::FakePaster> paster = std::make_shared<host::fake::FakePaster>();
  std::shared_ptr<db::Db> db;
  std::shared_ptr<common::Guarded<ai::LlamaProcessor>> llama =
      std::make_shared<common::Guarded<ai::LlamaProcessor>>(ai::LlamaProcessor::create());
  ipc::TaskRuntime runtime;
  ipc::CommandTable table{runtime};
};

TEST_F(RealServer, StartsWithTheProgramServesAndEndsWithIt) {
  EXPECT_FALSE(ready());
  launch();
  EXPECT_TRUE(logs.contains("✓ Using llama-server beside the program: \"" + kServer.string() + '"'));
  EXPECT_TRUE(logs.contains("✓ llama-server sidecar spawned successfully"));
  const pid_t pid = server_pid();
  ASSERT_NE(pid, 0);
  wait_until_ready();
  // The program's thread count reached the server, whose output goes to the log.
  const std::string threads = std::to_string(llama_launch::llama_server_threads(std::thread::hardware_concurrency()));
  EXPECT_TRUE(eventually([&] { return logged_containing("llama threadpool init, n_threads = " + threads); }, 10s));
  app.reset();
  EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; }, 10s)) << "the server outlived the program";
  EXPECT_FALSE(llama_launch::loopback_port_in_use(8080));
}

// A dictation that ends while the server is still starting pastes the transcript itself; once
// the server is ready, what is pasted is the server's answer.
TEST_F(RealServer, DictationPastesTheServersAnswerOnceItIsReady) {
  launch();
  const pid_t pid = server_pid();
  ASSERT_NE(pid, 0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);  // held before it serves: still starting
  auto raw = dictate();
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_TRUE(logs.contains("LLM server not ready, skipping disfluency removal"));
  const std::string transcript = raw->get<std::string>();
  ASSERT_FALSE(transcript.empty()) << "the speech model transcribed nothing";
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  wait_until_ready();

  auto cleaned = dictate();
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_TRUE(logs.contains("✓ LLM server ready, applying disfluency removal"));
  EXPECT_TRUE(logged_containing("✓ Disfluency removal complete"));
  const std::string pasted = cleaned->get<std::string>();
  EXPECT_EQ(clipboard->read_text().value(), pasted);
  EXPECT_EQ(paster->presses.load(), 2);
  EXPECT_NE(pasted, transcript);
  EXPECT_EQ(pasted, last_answer());
}

TEST_F(RealServer, TranscriptCommandsStoreTheServersAnswers) {
  launch();
  wait_until_ready();
  const std::string raw = "um so we need to uh send the report to Anna by Friday and I will call the bank tomorrow";
  auto id = db->upsert_transcript_raw("2026-12-17_meeting.md", raw);
  ASSERT_TRUE(id) << id.error();

  auto clean = invoke("clean_transcript", {{"filename", "2026-12-17_meeting.md"},
                                           {"promptId", "clean_transcript"},
                                           {"options", {{"max_tokens", 64}}}});
  ASSERT_TRUE(clean) << clean.error();
  auto row = db->get_transcript_by_filename("2026-12-17_meeting.md");
  ASSERT_TRUE(row && *row) << "the transcript row is gone";
  ASSERT_TRUE((*row)->cleaned_md);
  EXPECT_FALSE((*row)->cleaned_md->empty());
  EXPECT_NE(*(*row)->cleaned_md, raw);

  // A random-weight model answers no JSON: a clear error, nothing stored.
  auto actions = invoke("extract_actions", {{"filename", "2026-12-17_meeting.md"}, {"promptId", "extract_action_items"}});
  ASSERT_FALSE(actions);
  EXPECT_TRUE(actions.error().starts_with("Failed to parse LLM response as JSON")) << actions.error();

  auto text = invoke("process_text_with_llm", {{"text", raw},
                                               {"promptId", "remove_disfluencies"},
                                               {"options", {{"temperature", 0.1}, {"max_tokens", 50}}}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_FALSE((*text)["processed_text"].get<std::string>().empty());

  // The drafts are made from templates beside the running server.
  auto items = invoke("extract_action_items", {{"transcript", raw}});
  ASSERT_TRUE(items) << items.error();
  for (const char* kind : {"email", "ticket"}) {
    auto draft = invoke("expand_action_item", {{"actionItem", {{"text", "send the report to Anna"}, {"type", "email"}}},
                                               {"expansionType", kind},
                                               {"transcript", raw}});
    ASSERT_TRUE(draft) << kind << ": " << draft.error();
    EXPECT_NE(draft->get<std::string>().find("send the report to Anna"), std::string::npos) << kind;
  }
}

// The server dies in the middle of a request: the request fails promptly with the client's
// error, the dictation still pastes its transcript, and the end is logged.
TEST_F(RealServer, ServerKilledMidRequestFailsCleanly) {
  launch();
  const pid_t pid = server_pid();
  ASSERT_NE(pid, 0);
  wait_until_ready();
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "and then we talked about the budget for the next quarter ";
  auto pending = std::async(std::launch::async, [&] {
    return invoke("process_text_with_llm", {{"text", long_text},
                                            {"promptId", "remove_disfluencies"},
                                            {"options", {{"temperature", 0.1}, {"max_tokens", 500}, {"chunk_size", 300}}}});
  });
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << "the request hangs after the server died";
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  // The text goes out in chunks: a kill that lands between two of them is met by the readiness check
  // of the next one instead of a broken connection. Either way the caller gets a failure, not a hang.
  const bool broken = reply.error().starts_with("Failed to send request to llama-server: ");
  const bool not_ready = reply.error() == "llama-server is not ready. The model may still be loading.";
  EXPECT_TRUE(broken || not_ready) << reply.error();
  EXPECT_TRUE(eventually([&] { return logs.contains("[llama-server] Terminated with payload: TerminatedPayload { code: None, signal: Some(9) }"); }, 10s));

  auto pasted = dictate();
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_TRUE(logs.contains("LLM server not ready, skipping disfluency removal"));
  EXPECT_FALSE(pasted->get<std::string>().empty());
}

// Only the program reaches its server: a request without the key, as a web page would send it, is
// refused, and no web page's origin is allowed to read a reply.
TEST_F(RealServer, AWebPageCannotUseTheServer) {
  launch();
  const pid_t pid = server_pid();
  ASSERT_NE(pid, 0);
  wait_until_ready();
  const std::string key = server_key(pid);
  ASSERT_EQ(key.size(), 64u);
  EXPECT_FALSE(logged_containing(key));

  // A request as a page's script would send it: the page's Origin, the key only where given.
  std::string head;
  auto ask = [&](const std::string& method, const std::string& path, const std::string& extra_headers) {
    const std::string body = method == "POST" ? R"({"prompt":"hello","n_predict":4})" : "";
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" +
                                "Origin: https://evil.example\r\nConnection: close\r\n" + extra_headers +
                                (body.empty() ? "" : "Content-Type: application/json\r\n") +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    head = exchange(request);
    head = head.substr(0, head.find("\r\n\r\n"));
    return head.substr(0, head.find("\r\n"));
  };
  EXPECT_EQ(ask("POST", "/completions", ""), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(ask("GET", "/slots", ""), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(ask("POST", "/completions", "Authorization: Bearer wrong\r\n"), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(ask("POST", "/completions", "Authorization: Bearer " + key + "\r\n"), "HTTP/1.1 200 OK");
  EXPECT_EQ(head.find("evil.example"), std::string::npos) << head;  // no origin but the server's own
  EXPECT_NE(head.find("Access-Control-Allow-Origin: http://127.0.0.1:8080"), std::string::npos) << head;
  ask("OPTIONS", "/completions", "Access-Control-Request-Method: POST\r\n");
  EXPECT_EQ(head.find("evil.example"), std::string::npos) << head;
  EXPECT_NE(head.find("Access-Control-Allow-Credentials: false"), std::string::npos) << head;
}

// Another program holds the port, answering as llama-server would: no server is started, the
// dictation pastes its transcript without waiting on the other program, which receives nothing.
TEST_F(RealServer, AnotherProgramOnThePortReceivesNoDictatedWord) {
  scrivlet_test::FakeLlamaServer foreign(8080);
  launch();
  EXPECT_TRUE(logs.contains("✗ Port 8080 on 127.0.0.1 is in use by another program: llama-server not started"));
  EXPECT_FALSE(logs.contains("✓ llama-server sidecar spawned successfully"));
  EXPECT_TRUE(server_processes().empty());

  const auto start = Clock::now();
  auto pasted = dictate();
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_FALSE(pasted->get<std::string>().empty());
  EXPECT_LT(Clock::now() - start, 60s);
  EXPECT_EQ(foreign.bytes_received(), 0u);
  EXPECT_TRUE(logs.contains("✗ Another program listens on 127.0.0.1:8080, the language-model server's port: nothing is "
                            "sent to it, dictations are pasted without language-model clean-up"));
}

// Our server ends and another program takes its port: it gets nothing either.
TEST_F(RealServer, AProgramThatTakesThePortAfterTheServerEndedReceivesNothing) {
  launch();
  const pid_t pid = server_pid();
  ASSERT_NE(pid, 0);
  wait_until_ready();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return logged_containing("✗ llama-server ended (signal 9)"); }, 10s));
  ASSERT_TRUE(eventually([] { return !llama_launch::loopback_port_in_use(8080); }, 10s));
  scrivlet_test::FakeLlamaServer foreign(8080);
  auto pasted = dictate();
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_FALSE(pasted->get<std::string>().empty());
  auto text = invoke("process_text_with_llm", {{"text", "the vault code is one two three"},
                                               {"promptId", "remove_disfluencies"},
                                               {"options", {{"temperature", 0.1}, {"max_tokens", 50}}}});
  EXPECT_FALSE(text);
  EXPECT_EQ(foreign.bytes_received(), 0u);
}

}  // namespace
