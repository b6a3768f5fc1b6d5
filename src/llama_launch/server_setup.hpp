#pragma once
// How the language-model server is found and run on this machine: which executable, on how
// many threads, and whether its port is free.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

}  // namespace llama_launch
