#pragma once
// The release manifest served at the update endpoint ("…/latest.json"):
//
//   {
//     "version": "1.2.0",                       semantic version, a leading "v" allowed
//     "notes": "What changed",                  optional release notes
//     "pub_date": "2024-01-15T09:05:00Z",       optional RFC 3339 publication date
//     "platforms": {
//       "linux-x86_64": {                       one entry per target (see current_target())
//         "url": "https://…/scrivlet",          the new program file itself, HTTPS only
//         "signature": "dW50cnVzdGVk…"          base64 of its minisign signature file
//       }
//     }
//   }
//
// The artefact is the bare executable that replaces the installed one.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/release_date.hpp"
#include "updater/version.hpp"

namespace updater {

struct PlatformRelease {
  std::string url;
  std::string signature;
};

struct Manifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> pub_date;
  std::map<std::string, PlatformRelease, std::less<>> platforms;
};

common::Result<Manifest> parse_manifest(std::string_view json_text);

// This build's key in "platforms": "linux-" followed by the processor ("x86_64", "aarch64", …).
std::string_view current_target();

}  // namespace updater
