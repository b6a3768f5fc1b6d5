// Reading 16-bit PCM WAV clips for tests and benchmarks.
#pragma once

#include <filesystem>
#include <vector>

namespace whisper::test_files {

// Samples of the first channel as int16 / 32768 (no other scaling); chunks other than "fmt " and
// "data" are skipped. Empty when the file is missing or not a 16-bit PCM WAV.
std::vector<float> read_wav(const std::filesystem::path& path);

}  // namespace whisper::test_files
