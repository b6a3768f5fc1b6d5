#pragma once
// The language-model server this program started. Its port is open to every program on the
// machine, and another one may hold it (taken before the start, or after our server ended): the
// client asks OwnServer on every connection whether the listener is a socket of our server's
// process, and sends nothing otherwise.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai/http_client.hpp"

namespace llama_launch {

inline constexpr uint16_t kLlamaServerPort = 8080;

// Why a request was not sent when another program holds the port (the log and the page's error).
inline constexpr const char* kForeignListener =
    "another program listens on 127.0.0.1:8080, the language-model server's port: nothing was sent to it";

class OwnServer {
 public:
  // `on_foreign` runs once, the first time another program is found on the port.
  OwnServer(uint16_t port, std::function<void()> on_foreign);

  void started(int pid);
  void ended();
  bool running() const { return pid_.load() > 0; }

  // Why a connection to the port must carry nothing; nullopt when our server listens there.
  std::optional<std::string> refusal();

  // The client's policy: the key and this check.
  static std::shared_ptr<const ai::PeerPolicy> policy(std::shared_ptr<OwnServer> server, std::string api_key);

 private:
  uint16_t port_;
  std::function<void()> on_foreign_;
  std::atomic<int> pid_{0};
  std::atomic<bool> foreign_reported_{false};
};

}  // namespace llama_launch
