// Build-time embedding of the webview pages and of the application configuration.
//
//   scrivlet_embed assets --config app-config.json --web <dir> [--library /key=<file>]... --out <file.cpp>
//   scrivlet_embed config --config app-config.json --resources <dir> --out <file.cpp>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "embed_modes.hpp"

namespace {

// Returns 2 so that callers can tell a bad command line from a failed embedding, which exits with
// 1.
int usage() {
  std::fputs(
      "usage: scrivlet_embed assets --config FILE --web DIR [--library /KEY=FILE]... --out FILE\n"
      "       scrivlet_embed config --config FILE --resources DIR --out FILE\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  std::map<std::string, std::string> options;
  std::vector<std::string> libraries;
  // Takes name and value in pairs. Libraries accumulate in order, while any other repeated option
  // keeps its last value. A name left without a value ends the loop unread, and the parity check
  // below rejects it: with argc 5, three arguments follow the mode, and 3 % 2 is 1.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--library") libraries.emplace_back(argv[i + 1]);
    else options[name] = argv[i + 1];
  }
  if ((argc - 2) % 2 != 0 || !options.contains("--config") || !options.contains("--out")) return usage();

  std::expected<void, std::string> done;
  if (mode == "assets" && options.contains("--web")) {
    embed::AssetsOptions o{.config = options["--config"], .web_dir = options["--web"], .libraries = {},
                           .out = options["--out"]};
    for (const std::string& lib : libraries) {
      // Splits at the first '=', so the file path may itself contain one: "/a.js=x=y" gives key
      // "/a.js" and file "x=y". The key keeps its leading slash.
      auto eq = lib.find('=');
      if (eq == std::string::npos || !lib.starts_with('/')) return usage();
      o.libraries.push_back({lib.substr(0, eq), lib.substr(eq + 1)});
    }
    done = embed::embed_assets(o);
  } else if (mode == "config" && options.contains("--resources")) {
    done = embed::embed_config({.config = options["--config"], .resources_dir = options["--resources"],
                                .out = options["--out"]});
  } else {
    return usage();
  }
  if (!done) {
    std::fprintf(stderr, "scrivlet_embed: error: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
