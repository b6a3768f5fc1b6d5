#pragma once
// Semantic versions (major.minor.patch[-pre-release][+build]) and their precedence.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace updater {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::string build;                     // after "+"; ignored by precedence

  // Accepts one leading "v" ("v1.2.3"), as release manifests often write it.
  static common::Result<SemVer> parse(std::string_view text);
  std::string text() const;  // canonical form, without the "v"
};

// Precedence: numbers first, then a release ranks above its pre-releases, pre-release
// identifiers compared one by one (numbers numerically and below words). Build is ignored.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

}  // namespace updater
