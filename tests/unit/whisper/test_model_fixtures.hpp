// Access to the shared speech-engine fixtures (random-weight models, clips, reference numbers).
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

namespace whisper::testing {

inline std::filesystem::path fixtures_dir() {
  if (const char* env = std::getenv("SCRIVLET_SHARED_DIR")) return std::filesystem::path(env) / "fixtures/whisper";
  return std::filesystem::path(SCRIVLET_SHARED_DIR) / "fixtures/whisper";
}

inline bool have_fixtures() { return std::filesystem::exists(fixtures_dir() / "manifest.json"); }

#define WHISPER_REQUIRE_FIXTURES()                                                      \
  do {                                                                                  \
    if (!::whisper::testing::have_fixtures()) GTEST_SKIP() << "speech fixtures absent"; \
  } while (0)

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

// 16-bit mono PCM WAV -> samples / 32768, skipping chunks other than "fmt " and "data".
inline std::vector<float> read_wav(const std::filesystem::path& p) {
  const auto b = read_bytes(p);
  auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, b.data() + o, 4); return v; };
  std::vector<float> out;
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return out;
  for (size_t o = 12; o + 8 <= b.size();) {
    const uint32_t len = u32(o + 4);
    if (std::memcmp(b.data() + o, "data", 4) == 0) {
      const size_t n = std::min<size_t>(len, b.size() - o - 8) / 2;
      out.resize(n);
      for (size_t i = 0; i < n; ++i) {
        int16_t s;
        std::memcpy(&s, b.data() + o + 8 + 2 * i, 2);
        out[i] = float(s) / 32768.0f;
      }
      break;
    }
    o += 8 + len + (len & 1);
  }
  return out;
}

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
