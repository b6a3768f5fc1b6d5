// Access to the speech-engine fixtures (random-weight models, clips, reference numbers).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/whisper/wav_file.hpp"

namespace whisper::testing {

inline std::filesystem::path fixtures_dir() {
  if (const char* env = std::getenv("SCRIVLET_FIXTURES_DIR")) return std::filesystem::path(env) / "whisper";
  return std::filesystem::path(SCRIVLET_FIXTURES_DIR) / "whisper";
}

inline bool have_fixtures() { return std::filesystem::exists(fixtures_dir() / "manifest.json"); }

// The fixtures ship with the tests: a missing one is a fault of the checkout, not a reason to skip.
#define WHISPER_REQUIRE_FIXTURES() \
  ASSERT_TRUE(::whisper::testing::have_fixtures()) << "speech fixtures missing from " << ::whisper::testing::fixtures_dir()

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<float> read_floats(const std::filesystem::path& p) {
  const auto bytes = read_bytes(p);
  std::vector<float> v(bytes.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// Parsed once; a reference, so that range-for loops over its parts stay valid.
inline const nlohmann::json& manifest() {
  static const nlohmann::json m = [] {
    std::ifstream in(fixtures_dir() / "manifest.json");
    return nlohmann::json::parse(in);
  }();
  return m;
}

using test_files::read_wav;

struct Diff {
  double max = 0, mean = 0;
};

inline Diff compare(const float* a, const float* b, size_t n) {
  Diff d;
  for (size_t i = 0; i < n; ++i) {
    const double e = std::abs(double(a[i]) - double(b[i]));
    d.max = std::max(d.max, e);
    d.mean += e;
  }
  if (n) d.mean /= double(n);
  return d;
}

}  // namespace whisper::testing
