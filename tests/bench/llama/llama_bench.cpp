// What the language model costs a user, measured on the real llama-server started by the
// program's launch step with a model of the catalogue's default model's shape and quantisation
// (Qwen2.5 0.5B, Q4_K_M; random weights): the time a dictation's clean-up adds for 10, 30 and 60
// words, per thread count, with and without other work running beside the server, and the
// server's memory while it idles; then the first clean-up after a start (the launch step has the
// server read the prompt's fixed part once it is ready) against the later ones.
//
// A random-weight model does not stop at the end of its answer, so each clean-up asks for as
// many tokens as the text has (what a real model's cleaned text comes to) with the program's
// own prompt and request; the figure is the request's wall time.
//
//   llama_bench MODEL [--threads 0,1,2,4,8] [--busy N] [--runs R] [--server PATH]
// Threads 0 is the program's own choice (LLAMA_ARG_THREADS unset); --busy N spins N threads
// beside the server for the busy figures (default: half the cores, as a transcription would);
// --server runs another build of llama-server (a native one, to compare).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ai/http_client.hpp"
#include "ai/llama.hpp"
#include "common/guarded.hpp"
#include "common/log.hpp"
#include "host/fake/fake_app.hpp"
#include "host/posix/posix_launcher.hpp"
#include "llama_launch/llama_server_launch.hpp"
#include "llama_launch/server_setup.hpp"
#include "prompts/prompt_manager.hpp"
#include "tests/support/spinning_threads.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kModelName = "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf";
const std::string kBase = "http://127.0.0.1:8080";

// `n` words, starting `shift` words into the pool: each dictation says something else, so the
// server cannot answer a later one from an earlier one's cached text.
std::string words(size_t n, size_t shift = 0) {
  static const char* pool[] = {"so", "um", "we", "need", "to", "uh", "send", "the", "report", "to",
                               "Anna", "by", "Friday", "and", "like", "I", "will", "call", "the", "bank", "tomorrow"};
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + std::string(pool[(i + shift) % std::size(pool)]);
  return out;
}

// The key and peer check the launch step gave the program's client.
std::shared_ptr<const ai::PeerPolicy> g_access;

// Resident memory of a process in MiB: all of it, and the part that is not the mapped model file.
std::pair<double, double> resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  double total = 0, anon = 0;
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string key;
    double kib = 0;
    in >> key >> kib;
    if (key == "VmRSS:") total = kib / 1024;
    if (key == "RssAnon:") anon = kib / 1024;
  }
  return {total, anon};
}

pid_t server_pid(const fs::path& server) {
  const fs::path real = fs::canonical(server);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == real) return std::stoi(entry.path().filename());
  }
  return 0;
}

// One clean-up of `text` as the dictation sends it, answered with as many tokens as the text has.
double cleanup_ms(ai::HttpClient& http, const std::string& text) {
  auto prompt = prompts::PromptManager::get_prompt_for_model("remove_disfluencies", std::string(kModelName));
  if (!prompt) throw std::runtime_error(prompt.error());
  auto tokens = http.post_json(kBase + "/tokenize", ipc::Json{{"content", text}}.dump(), {}, {}, g_access.get());
  if (!tokens || tokens->status != 200) throw std::runtime_error("tokenize failed");
  prompt->max_tokens = static_cast<uint32_t>(ipc::Json::parse(tokens->body)["tokens"].size());
  const std::string body = ai::completion_request_body(prompt->format({{"transcript", text}}), *prompt, 42);
  const auto start = Clock::now();
  auto reply = http.post_json(kBase + "/completions", body, {}, {}, g_access.get());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!reply || reply->status != 200) throw std::runtime_error("completion failed");
  return ms;
}

// Starts the server as the program does; false when it does not get ready.
bool start_server(host::fake::FakeApp& app, const fs::path& server) {
  auto shared = std::make_shared<common::Guarded<ai::LlamaProcessor>>(ai::LlamaProcessor::create());
  app.services().manage(shared);
  app.services().manage<host::Launcher>(std::make_shared<host::posix::PosixLauncher>(server.parent_path()));
  if (!llama_launch::launch_llama_server(app, std::string(kModelName))) return false;
  ai::LlamaProcessor client = **shared->lock();
  g_access = client.server_access;
  const auto deadline = Clock::now() + 300s;
  while (!client.is_server_ready() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  return client.is_server_ready();
}

// Starts the server as the program does but without having it read the prompt ahead: what the
// first dictation cost before the launch step did that.
std::unique_ptr<host::posix::PosixLauncher> start_unprepared_server(const fs::path& server, const fs::path& model) {
  auto launcher = std::make_unique<host::posix::PosixLauncher>(server.parent_path());
  const std::string key = llama_launch::new_api_key();
  host::Command command{server,
                        {"--model", model.string(), "--host", "127.0.0.1", "--port", "8080", "--ctx-size", "8192",
                         "--n-gpu-layers", "99"},
                        llama_launch::llama_server_environment(std::max(1u, std::thread::hardware_concurrency()))};
  for (auto& variable : llama_launch::llama_server_access_environment(key)) command.env.push_back(variable);
  if (!launcher->spawn(command)) return nullptr;
  auto policy = std::make_shared<ai::PeerPolicy>();
  policy->bearer_token = key;
  g_access = policy;
  ai::LlamaProcessor client = ai::LlamaProcessor::create();
  client.server_access = g_access;
  const auto deadline = Clock::now() + 300s;
  while (!client.is_server_ready() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  return client.is_server_ready() ? std::move(launcher) : nullptr;
}

// Waits until the server has finished a task (the launch step's reading of the prompt).
bool wait_for_first_task(ai::HttpClient& http) {
  const auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline) {
    auto reply = http.get(kBase + "/slots", 10s, {}, g_access.get());
    if (reply && reply->status == 200) {
      for (const auto& slot : ipc::Json::parse(reply->body))
        if (slot.value("id_task", -1) >= 0 && !slot.value("is_processing", true)) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: llama_bench MODEL [--threads 0,1,2,4,8] [--busy N] [--runs R] [--server PATH]\n");
    return 2;
  }
  const fs::path model = fs::absolute(argv[1]);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> thread_counts = {0, 1, 2, 4, cores};
  unsigned busy = std::max(1u, cores / 2);
  int runs = 3;
  fs::path server = SCRIVLET_LLAMA_SERVER;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--threads") {
      thread_counts.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) thread_counts.push_back(std::stoul(item));
    } else if (flag == "--busy") {
      busy = std::stoul(value);
    } else if (flag == "--runs") {
      runs = std::stoi(value);
    } else if (flag == "--server") {
      server = fs::absolute(value);
    }
  }
  for (const char* target : {"app_lib", "app_lib::ai::llama", "app_lib::prompts", "app_lib::models::config"})
    common::logger(target)->set_level(spdlog::level::err);

  const fs::path home = fs::temp_directory_path() / ("llama-bench-" + std::to_string(getpid()));
  fs::create_directories(home / "config/scrivlet/models");
  fs::create_symlink(model, home / "config/scrivlet/models" / kModelName);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("LLAMA_SERVER_SLOTS_DEBUG", "1", 1);  // the slot report then says when a task is done

  std::printf("%s, model %s (%.0f MiB), %u cores, load average at start: ", server.c_str(),
              model.filename().c_str(), fs::file_size(model) / 1048576.0, cores);
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");
  std::printf("clean-up time per dictation (median of %d), ms; busy = %u spinning threads beside the server\n", runs,
              busy);
  std::printf("%-14s %8s %8s %8s | %8s %8s %8s | %10s %10s\n", "threads", "10 w", "30 w", "60 w", "busy 10", "busy 30",
              "busy 60", "idle MiB", "(not file)");

  int status = 0;
  for (unsigned threads : thread_counts) {
    if (threads == 0) {
      unsetenv("LLAMA_ARG_THREADS");
    } else {
      setenv("LLAMA_ARG_THREADS", std::to_string(threads).c_str(), 1);
    }
    auto app = std::make_unique<host::fake::FakeApp>();
    if (!start_server(*app, server)) {
      std::fprintf(stderr, "the server did not get ready\n");
      return 1;
    }
    try {
      ai::HttpClient http;
      cleanup_ms(http, words(5));  // warm-up
      std::this_thread::sleep_for(2s);
      const auto [rss, anon] = resident_mib(server_pid(server));
      std::vector<double> quiet, loaded;
      for (size_t n : {10, 30, 60}) {
        std::vector<double> samples;
        for (int r = 0; r < runs; ++r) samples.push_back(cleanup_ms(http, words(n, r)));
        quiet.push_back(median(samples));
      }
      {
        testing_support::SpinningThreads spin(busy);
        for (size_t n : {10, 30, 60}) {
          std::vector<double> samples;
          for (int r = 0; r < runs; ++r) samples.push_back(cleanup_ms(http, words(n, r + 7)));
          loaded.push_back(median(samples));
        }
      }
      const std::string label = threads == 0 ? "program (" + std::to_string(llama_launch::llama_server_threads(cores)) + ")"
                                             : std::to_string(threads);
      std::printf("%-14s %8.0f %8.0f %8.0f | %8.0f %8.0f %8.0f | %10.0f %10.0f\n", label.c_str(), quiet[0], quiet[1],
                  quiet[2], loaded[0], loaded[1], loaded[2], rss, anon);
      std::fflush(stdout);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      status = 1;
    }
    app.reset();  // stops the server before the next one takes the port
    while (llama_launch::loopback_port_in_use(8080)) std::this_thread::sleep_for(100ms);
  }

  // The first dictation after a start against the later ones, at the program's thread count: a
  // fresh server for each length, measured once the launch step has had it read the prompt.
  unsetenv("LLAMA_ARG_THREADS");
  std::printf("\nfirst clean-up after a start, without and with the prompt read ahead, and later ones (median of %d), "
              "ms, program's threads\n", runs);
  std::printf("%-8s %14s %8s %8s\n", "words", "not prepared", "first", "later");
  for (size_t n : {10, 30, 60}) {
    double unprepared = 0;
    if (auto bare = start_unprepared_server(server, home / "config/scrivlet/models" / kModelName)) {
      ai::HttpClient http;
      try {
        unprepared = cleanup_ms(http, words(n, 3));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
      }
      bare.reset();
      while (llama_launch::loopback_port_in_use(8080)) std::this_thread::sleep_for(100ms);
    }
    auto app = std::make_unique<host::fake::FakeApp>();
    ai::HttpClient http;
    if (!start_server(*app, server) || !wait_for_first_task(http)) {
      std::fprintf(stderr, "the server did not get ready\n");
      return 1;
    }
    try {
      const double first = cleanup_ms(http, words(n, 3));
      std::vector<double> later;
      for (int r = 0; r < runs; ++r) later.push_back(cleanup_ms(http, words(n, 11 + r)));
      std::printf("%-8zu %14.0f %8.0f %8.0f\n", n, unprepared, first, median(later));
      std::fflush(stdout);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      status = 1;
    }
    app.reset();
    while (llama_launch::loopback_port_in_use(8080)) std::this_thread::sleep_for(100ms);
  }
  fs::remove_all(home);
  return status;
}
