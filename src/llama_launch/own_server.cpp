#include "llama_launch/own_server.hpp"

#include <algorithm>

#include "llama_launch/server_setup.hpp"

namespace llama_launch {

OwnServer::OwnServer(uint16_t port, std::function<void()> on_foreign)
    : port_(port), on_foreign_(std::move(on_foreign)) {}

void OwnServer::started(int pid) { pid_.store(pid); }

void OwnServer::ended() { pid_.store(0); }

std::optional<std::string> OwnServer::refusal() {
  // Asked on an open connection: something listens. Every listener the connection may have
  // reached must be a socket of our server (a second one with SO_REUSEPORT shares the port).
  const int pid = pid_.load();
  const auto listeners = loopback_listeners(port_);
  if (pid > 0 && !listeners.empty()) {
    const auto own = socket_inodes_of(pid);
    if (std::ranges::all_of(listeners, [&](uint64_t inode) { return own.contains(inode); })) return std::nullopt;
  }
  if (pid > 0 && listeners.empty()) return "the language-model server is not listening";
  if (!foreign_reported_.exchange(true) && on_foreign_) on_foreign_();
  return std::string(kForeignListener);
}

std::shared_ptr<const ai::PeerPolicy> OwnServer::policy(std::shared_ptr<OwnServer> server, std::string api_key) {
  auto policy = std::make_shared<ai::PeerPolicy>();
  policy->bearer_token = std::move(api_key);
  policy->refusal = [server = std::move(server)] { return server->refusal(); };
  return policy;
}

}  // namespace llama_launch
