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
//
// Signing a release: the artefact is signed with minisign's prehashed signature, and the
// signature's trusted comment names the release's version as a "version:<semver>" token
// among its tab- or blank-separated tokens, e.g.
//
//   minisign -S -m scrivlet -t "timestamp:$(date +%s)	file:scrivlet	version:1.2.0"
//
// The trusted comment is covered by the signature, so an older release's genuine artefact
// cannot be offered under a newer version: an update installs only when the comment names
// exactly one version and it is the manifest's (compared in canonical form, so "v1.2.0"
// and "1.2.0" agree; pre-release and build parts must match as well).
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

// The version a signature's trusted comment names (see above); an error when it names none,
// more than one, or one that is not a semantic version.
common::Result<SemVer> signed_version(std::string_view trusted_comment);

// This build's key in "platforms": "linux-" followed by the processor ("x86_64", "aarch64", …).
std::string_view current_target();

}  // namespace updater
