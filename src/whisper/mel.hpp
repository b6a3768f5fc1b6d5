// Log-mel spectrogram of 16 kHz mono audio, as the model expects it.
#pragma once

#include <span>
#include <vector>

#include "whisper/model.hpp"

namespace whisper {

struct Mel {
  int n_mel = 0;
  int n_len = 0;
  int n_len_org = 0;
  std::vector<float> data;  // [n_mel][n_len]
};

// Log-mel of 16 kHz mono samples exactly as the reference computes it (padding included).
Mel log_mel_spectrogram(const Model& model, std::span<const float> samples, int threads);

}  // namespace whisper
