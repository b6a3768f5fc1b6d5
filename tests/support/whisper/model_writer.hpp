// Writes model files with random weights in the engine's file format, for tests and benchmarks of
// sizes and weight types that no shipped file has.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "whisper/kernels/quant.hpp"

namespace whisper::test_files {

struct RandomModelShape {
  int32_t n_vocab = 51865;
  int32_t n_audio_ctx = 1500;
  int32_t n_text_ctx = 448;
  int32_t n_state = 512;
  int32_t n_head = 8;
  int32_t n_audio_layer = 6;
  int32_t n_text_layer = 6;
  int32_t n_mels = 80;
  kernels::WeightType wtype = kernels::WeightType::F16;
  uint64_t seed = 1;
};

// "tiny", "base", "small", "medium", "large" (large-v3 shapes); nullopt for other names.
std::optional<RandomModelShape> standard_size(std::string_view name);

std::expected<void, std::string> write_random_model(const std::filesystem::path& path, const RandomModelShape& shape);

}  // namespace whisper::test_files
