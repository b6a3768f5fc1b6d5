/*
 * Speaks a small part of HTTP/1.1 over loopback sockets, on threads of its own. The acceptor
 * thread gives each connection a worker, which reads a request, has reply_for record it and choose
 * an answer, sends that, and goes on to the next request. mutex_ guards the scripted replies, the
 * recordings and the lists of connections and workers, which the test's thread shares with them.
 * Shutdown sets stopping_, wakes blocked workers, and joins the acceptor before the workers,
 * because the acceptor is what adds to their list.
 */
#include "fake_llama_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace scrivlet_test {
namespace {

std::string lower(std::string s) {
  // The parameter is unsigned char because tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE could end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

FakeLlamaServer::FakeLlamaServer() : FakeLlamaServer(0) {}

FakeLlamaServer::FakeLlamaServer(uint16_t port) : health_{200, R"({"status":"ok"})"}, handler_(&FakeLlamaServer::echo) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int on = 1;  // connections of an earlier server on a fixed port may linger in TIME_WAIT
  if (port != 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("bind/listen failed");
  // With port 0 the kernel picks the port during bind, so the actual number is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and port_ is set. Clients that connect before the first
  // accept wait in the listen backlog.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeLlamaServer::~FakeLlamaServer() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting a socket down makes a blocked recv return, which ends that worker's loop. Closing
    // the descriptor is left to the worker.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  // Workers holding a stalled reply wait on this condition, not on their socket, so the shutdown
  // above does not wake them.
  stopped_cv_.notify_all();
  acceptor_.join();
  ::close(listen_fd_);
  {
    // The acceptor is gone, so the list is final. The joins run without the lock because each
    // worker takes mutex_ to remove its connection before it ends.
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeLlamaServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Binds to port 0 so that the kernel names a free port, then closes the socket without ever
// listening on it.
std::string FakeLlamaServer::unused_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

void FakeLlamaServer::set_health(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  health_ = std::move(reply);
}

void FakeLlamaServer::queue_completion(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(reply));
}

void FakeLlamaServer::on_completion(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Returns a copy, so a test can look through it while workers go on recording.
std::vector<RecordedRequest> FakeLlamaServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t FakeLlamaServer::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  return std::count_if(requests_.begin(), requests_.end(),
                       [&](const auto& r) { return r.method == method && r.path == path; });
}

size_t FakeLlamaServer::bytes_received() const {
  std::lock_guard lock(mutex_);
  return bytes_received_;
}

// Filters by path alone, whatever the method. requests() takes the lock itself, so this must not
// hold mutex_, which is not recursive.
std::vector<std::string> FakeLlamaServer::completion_bodies() const {
  std::vector<std::string> bodies;
  for (const auto& r : requests())
    if (r.path == "/completions") bodies.push_back(r.body);
  return bodies;
}

ScriptedReply FakeLlamaServer::content(std::string_view text) {
  nlohmann::ordered_json reply;
  reply["index"] = 0;
  reply["content"] = std::string(text);
  reply["stop"] = true;
  reply["tokens_predicted"] = 3;
  return {200, reply.dump()};
}

// Searches from the back, so earlier user turns in the prompt are passed over. Without an opening
// marker the whole prompt is returned, and without a closing one the turn runs to the end. Only
// one trailing line feed goes: "hi\n\n" becomes "hi\n".
std::string FakeLlamaServer::user_turn(std::string_view prompt) {
  constexpr std::string_view open = "<|im_start|>user\n", close = "<|im_end|>";
  auto start = prompt.rfind(open);
  if (start == std::string_view::npos) return std::string(prompt);
  start += open.size();
  auto end = prompt.find(close, start);
  std::string_view turn = prompt.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!turn.empty() && turn.back() == '\n') turn.remove_suffix(1);
  return std::string(turn);
}

ScriptedReply FakeLlamaServer::echo(const RecordedRequest& request) {
  // Exceptions are turned off for the parse, so malformed JSON yields a discarded value and a 400
  // reply.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.contains("prompt")) return {400, "bad request body", "text/plain"};
  return content(user_turn(body["prompt"].get<std::string>()));
}

ScriptedReply FakeLlamaServer::reply_for(const RecordedRequest& request) {
  std::unique_lock lock(mutex_);
  // Recorded before any answer is chosen, so unknown paths and requests whose reply stalls are
  // counted too.
  requests_.push_back(request);
  if (request.method == "GET" && request.path == "/health") return health_;
  if (request.method == "POST" && request.path == "/completions") {
    if (!queued_.empty()) {
      auto next = std::move(queued_.front());
      queued_.pop_front();
      return next;
    }
    // The handler is copied and run without the lock, so a slow one does not hold up other
    // connections and one that calls back into this server does not deadlock.
    auto handler = handler_;
    lock.unlock();
    return handler(request);
  }
  return {404, "not found", "text/plain"};
}

bool FakeLlamaServer::send_reply(int fd, const ScriptedReply& reply) {
  if (reply.stall) {
    std::unique_lock lock(mutex_);
    stopped_cv_.wait(lock, [&] { return stopping_; });
    return false;
  }
  // A truncated 10-byte body is announced as 26 bytes. The false returned below makes serve end
  // and its worker close the connection, so the client sees the body break off.
  size_t announced = reply.body.size() + (reply.truncate_body ? 16 : 0);
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
  // One write: a head and body sent apart would wait on the peer's delayed ACK.
  if (!send_all(fd, head + reply.body)) return false;
  return !reply.truncate_body;
}

void FakeLlamaServer::serve(int fd) {
  // Bytes read past the end of one request stay here for the next one on the same connection.
  std::string buffer;
  char chunk[8192];
  auto fill = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    // The lock is taken only after recv returns, so an idle connection does not block the others.
    std::lock_guard lock(mutex_);
    bytes_received_ += static_cast<size_t>(n);
    return true;
  };
  for (;;) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return;
    RecordedRequest request;
    std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    // In "GET /health HTTP/1.1" the spaces are at 3 and 11, so the path is the 7 characters from
    // index 4.
    auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    request.method = request_line.substr(0, sp1);
    request.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    bool expect_continue = false;
    // `pos` stands on the line break before a header line, hence the + 2. It is npos from the
    // start when the head is a request line alone.
    for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") content_length = std::stoul(value);
      if (name == "content-type") request.content_type = value;
      if (name == "authorization") request.authorization = value;
      if (name == "origin") request.origin = value;
      if (name == "expect" && lower(value) == "100-continue") expect_continue = true;
    }
    // A client that sent this header may hold its body back until the interim reply arrives, so it
    // goes out before the body is awaited.
    if (expect_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    while (buffer.size() < content_length)
      if (!fill()) return;
    request.body = buffer.substr(0, content_length);
    buffer.erase(0, content_length);
    if (!send_reply(fd, reply_for(request))) return;
  }
}

void FakeLlamaServer::accept_loop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout bounds how long a stop can go unnoticed to about 50 ms when no client connects.
    int ready = ::poll(&p, 1, 50);
    // Held from the stopping_ check until the worker is listed, so the destructor finds every
    // accepted connection and no new one is accepted after it sets the flag.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (ready <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] {
      serve(fd);
      // Removal and close share one lock. Once closed, the number can be reused for another
      // descriptor, and the destructor must not shut that one down.
      std::lock_guard inner(mutex_);
      connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
      ::close(fd);
    });
  }
}

}  // namespace scrivlet_test
