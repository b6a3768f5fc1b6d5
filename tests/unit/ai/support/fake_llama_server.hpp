#pragma once
// A scripted stand-in for llama-server on a free loopback port: GET /health answers a chosen
// status (or stalls), POST /completions records each request body exactly and answers from a
// queue of scripted replies, then from a handler (by default an echo of the user turn).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace scrivlet_test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string authorization;  // the Authorization header, "" when none came
  std::string origin;         // the Origin header, "" when none came
  std::string body;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool stall = false;           // read the request, never answer (until the server stops)
  bool truncate_body = false;   // announce more bytes than are sent, then close
};

class FakeLlamaServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  FakeLlamaServer();  // listening on 127.0.0.1 at a free port
  // Listening on 127.0.0.1:`port` (as another program could hold the real server's port).
  explicit FakeLlamaServer(uint16_t port);
  ~FakeLlamaServer();
  FakeLlamaServer(const FakeLlamaServer&) = delete;
  FakeLlamaServer& operator=(const FakeLlamaServer&) = delete;

  std::string base_url() const;
  // A loopback address where nothing listens.
  static std::string unused_url();

  void set_health(ScriptedReply reply);
  // Replies consumed in order before the handler is asked.
  void queue_completion(ScriptedReply reply);
  void on_completion(Handler handler);

  std::vector<RecordedRequest> requests() const;
  size_t count(std::string_view method, std::string_view path) const;
  std::vector<std::string> completion_bodies() const;
  // Every byte any connection brought, requests or not.
  size_t bytes_received() const;

  // A 200 reply {"content": text, ...} with a few extra members as the real server sends.
  static ScriptedReply content(std::string_view text);
  // The user turn of a prompt in the default chat format, without its trailing line feed.
  static std::string user_turn(std::string_view prompt);
  // Replies with the user turn of the request's prompt.
  static ScriptedReply echo(const RecordedRequest& request);

 private:
  void accept_loop();
  void serve(int fd);
  ScriptedReply reply_for(const RecordedRequest& request);
  bool send_reply(int fd, const ScriptedReply& reply);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  ScriptedReply health_;
  std::deque<ScriptedReply> queued_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  size_t bytes_received_ = 0;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

}  // namespace scrivlet_test
