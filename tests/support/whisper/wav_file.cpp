/*
 * Loads the whole file into memory and walks its RIFF chunks from byte 12. The format chunk
 * supplies channel count and sample width, which the data chunk needs, so it has to come first;
 * the data chunk ends the walk.
 */
#include "tests/support/whisper/wav_file.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace whisper::test_files {

std::vector<float> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto u16 = [&](size_t o) { uint16_t v; std::memcpy(&v, b.data() + o, 2); return v; };
  auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, b.data() + o, 4); return v; };
  std::vector<float> out;
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return out;
  int channels = 0, bits = 0;
  for (size_t o = 12; o + 8 <= b.size();) {
    const uint32_t len = u32(o + 4);
    const size_t body = o + 8;
    if (std::memcmp(b.data() + o, "fmt ", 4) == 0 && len >= 16 && body + 16 <= b.size()) {
      if (u16(body) != 1) return out;  // PCM only
      channels = u16(body + 2);
      bits = u16(body + 14);
    } else if (std::memcmp(b.data() + o, "data", 4) == 0) {
      if (channels < 1 || bits != 16) return out;
      // A length beyond the end of the file is cut to the bytes present, and a partial last frame
      // is dropped: 10 bytes of stereo give 2 frames.
      const size_t frames = std::min<size_t>(len, b.size() - body) / (2 * size_t(channels));
      out.resize(frames);
      for (size_t i = 0; i < frames; ++i) out[i] = float(int16_t(u16(body + 2 * channels * i))) / 32768.0f;
      return out;
    }
    // Chunks are padded to even sizes, so a length of 5 advances 6 bytes past the chunk header.
    o = body + size_t(len) + (len & 1);
  }
  return out;
}

}  // namespace whisper::test_files
