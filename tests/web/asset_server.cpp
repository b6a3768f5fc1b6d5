// Serves the embedded asset table over HTTP on 127.0.0.1 the way the webview host does (same
// lookup, content types and per-page policy), so the page tests run against the real table in
// a browser. Prints "PORT <n>" once listening; exits when its standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/assets/asset_table.hpp"

namespace {

void send_all(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void serve(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t first_space = head.find(' ');
  std::size_t second_space = head.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) {
    ::close(fd);
    return;
  }
  std::string path = head.substr(first_space + 1, second_space - first_space - 1);
  path = path.substr(0, path.find_first_of("?#"));
  bool fragment = lower(head).find("\r\nhx-request:") != std::string::npos;

  std::string response;
  if (auto served = host::assets::resolve(path, fragment)) {
    response = "HTTP/1.1 200 OK\r\nContent-Type: " + served->mime +
               "\r\nContent-Security-Policy: " + served->csp +
               "\r\nContent-Length: " + std::to_string(served->body.size()) +
               "\r\nConnection: close\r\n\r\n" + served->body;
  } else {
    response = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
               "Connection: close\r\n\r\nnot found";
  }
  send_all(fd, response);
  ::close(fd);
}

}  // namespace

int main() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("asset server");
    return 1;
  }
  std::printf("PORT %d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  // The test owns us: when it goes away, so do we.
  std::thread([] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();

  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) std::thread(serve, fd).detach();
  }
}
