// Drives the portal routes for the desktop tests, one line per event on stdout.
//   portal_probe hotkey KEY...   KEY: a KeyCode name (RightCommand, Option, KeyA) or xNN (an X key code)
//     prints "route <trigger>\t<advice>" once installed, then "press" / "release"; stdin "info"
//     prints the route again, "rebind KEY..." changes the keys ("rebound" or "error <why>");
//     end of input stops the route.
//   portal_probe paste [--primary]  stdin "paste" presses the paste keys: "pasted <keys>" or
//     "error <why>"; "ask-again" asks anew after a refusal ("asked"); "state" prints "refused" or
//     "ready". With --primary the paster has a clipboard with a PRIMARY selection (in memory).
// A route the desktop does not offer prints "unavailable <why>" and exits 3.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/portal/portal_routes.hpp"

namespace {

FILE* protocol = stdout;

void say(const std::string& line) {
  std::fprintf(protocol, "%s\n", line.c_str());
  std::fflush(protocol);
}

std::optional<host::KeyCode> parse_key(const std::string& name) {
  if (name.size() > 1 && name[0] == 'x') return host::KeyCode::unknown(std::stoul(name.substr(1)));
  for (int n = 0; n < static_cast<int>(host::KeyCode::Name::Unknown); ++n) {
    auto key = host::KeyCode::named(static_cast<host::KeyCode::Name>(n));
    if (host::to_debug_string(key) == name) return key;
  }
  return std::nullopt;
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

std::string describe(const host::RouteInfo& info) { return "route " + info.trigger + "\t" + info.advice; }

std::optional<std::vector<host::KeyCode>> parse_keys(const std::vector<std::string>& names) {
  std::vector<host::KeyCode> keys;
  for (const auto& n : names) {
    auto key = parse_key(n);
    if (!key) {
      std::fprintf(stderr, "unknown key %s\n", n.c_str());
      return std::nullopt;
    }
    keys.push_back(*key);
  }
  return keys;
}

int hotkey(const std::vector<std::string>& names) {
  auto keys = parse_keys(names);
  if (!keys) return 2;
  const auto opening = std::chrono::steady_clock::now();
  auto route = host::portal::open_global_shortcuts_route();
  std::fprintf(stderr, "open_global_shortcuts_route took %lld ms\n", elapsed_ms(opening));
  if (!route) {
    say("unavailable " + route.error());
    return 3;
  }
  auto started = (*route)->start(*keys, [](host::HotkeySignal s) {
    say(s == host::HotkeySignal::press ? "press" : s == host::HotkeySignal::release ? "release" : "toggle");
  });
  if (!started) {
    say("error " + started.error());
    return 1;
  }
  say(describe((*route)->info()));
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "info") say(describe((*route)->info()));
    if (line.starts_with("rebind ")) {
      std::vector<std::string> words;
      std::istringstream in(line.substr(7));
      for (std::string w; in >> w;) words.push_back(w);
      auto new_keys = parse_keys(words);
      auto rebound = new_keys ? (*route)->rebind(*new_keys) : std::unexpected(std::string("unknown key"));
      say(rebound ? "rebound" : "error " + rebound.error());
    }
  }
  (*route)->stop();
  return 0;
}

// A clipboard in memory, with the PRIMARY selection the paster fills for Shift+Insert.
class MemoryClipboard : public host::Clipboard {
 public:
  std::expected<void, std::string> write_text(const std::string& text) override {
    clipboard_ = text;
    return {};
  }
  std::expected<std::string, std::string> read_text() override { return clipboard_; }
  std::expected<void, std::string> write_primary_text(const std::string& text) override {
    primary_ = text;
    return {};
  }
  std::expected<std::string, std::string> read_primary_text() override { return primary_; }

 private:
  std::string clipboard_ = "dictated", primary_;
};

int paste(bool primary) {
  const auto opening = std::chrono::steady_clock::now();
  host::portal::PasterHooks hooks;
  if (primary) {
    auto board = std::make_shared<MemoryClipboard>();
    hooks.clipboard = [board] { return board; };
  }
  auto paster = host::portal::open_remote_desktop_paster(std::move(hooks));
  std::fprintf(stderr, "open_remote_desktop_paster took %lld ms\n", elapsed_ms(opening));
  if (!paster) {
    say("unavailable " + paster.error());
    return 3;
  }
  say("paster " + (*paster)->route_info().name + "\t" + (*paster)->route_info().advice);
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "paste") {
      auto pasted = (*paster)->press_paste();
      say(pasted ? "pasted " + pasted->keys : "error " + pasted.error());
    } else if (line == "ask-again") {
      (*paster)->ask_again();
      say("asked");
    } else if (line == "state") {
      say((*paster)->refused() ? "refused" : "ready");
    } else if (line == "info") {
      say("paster " + (*paster)->route_info().name + "\t" + (*paster)->route_info().advice);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's log goes to standard output: keep it out of the lines the tests read.
  protocol = fdopen(dup(STDOUT_FILENO), "w");
  dup2(STDERR_FILENO, STDOUT_FILENO);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "hotkey") return hotkey({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "paste" && args.size() <= 2) return paste(args.size() == 2 && args[1] == "--primary");
  std::fprintf(stderr, "usage: portal_probe hotkey KEY... | portal_probe paste [--primary]\n");
  return 2;
}
