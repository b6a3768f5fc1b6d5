#pragma once
// How the language-model server is found and run on this machine: which executable, on how
// many threads, and whether its port is free.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace llama_launch {

struct ServerLocation {
  std::filesystem::path path;
  std::string where;  // for the log: "beside the program", "installed with the program", "on PATH"
};

// The first executable llama-server of: `beside` (the file next to the program's executable:
// the build tree links it there), the program's install location (<bindir>/../libexec/scrivlet),
// then the folders of PATH (a user's own build). nullopt when there is none.
std::optional<ServerLocation> find_llama_server(const std::filesystem::path& beside);

// Threads for the server's decoding. llama-server takes every core by default, and under load
// (a dictation transcribing beside it, other programs) that collapses: its threads wait on each
// other at every step. tests/bench/llama measured the choice.
unsigned llama_server_threads(unsigned logical_cores);

// The variables the server runs with: its thread count, and threads that sleep instead of spin
// while they wait for each other (spinning threads of a busy machine take the CPU from the ones
// they wait for: a clean-up measured 12-23 s spinning against 5-9 s sleeping).
std::vector<std::pair<std::string, std::string>> llama_server_environment(unsigned logical_cores);

// True when another program listens on (or holds) 127.0.0.1:`port`.
bool loopback_port_in_use(uint16_t port);

// A fresh random key for one start of the server (64 hex digits); empty when the system has no
// randomness to give, which the caller must treat as a failure.
std::string new_api_key();

// The variables that keep the server to the program: its key (through the environment, where
// other users cannot read it, unlike the arguments) and cross-origin replies that name no web
// page's origin.
std::vector<std::pair<std::string, std::string>> llama_server_access_environment(const std::string& api_key);

// The socket inodes listening on `port` that a connection to 127.0.0.1:`port` may reach, from the
// text of /proc/net/tcp (`ipv6` false) or /proc/net/tcp6 (true): 127.x.x.x and any address, and
// their IPv4-mapped forms.
std::set<uint64_t> loopback_listeners(std::string_view proc_net_tcp, bool ipv6, uint16_t port);

// The same, read from this machine's /proc/net/tcp and tcp6.
std::set<uint64_t> loopback_listeners(uint16_t port);

// The socket inodes process `pid` holds open (empty when it has ended or cannot be read).
std::set<uint64_t> socket_inodes_of(int pid);

}  // namespace llama_launch
