// Windowed-sinc sample-rate conversion of one channel.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace audio {

enum class SincInterpolation { Nearest, Linear };
// Windows over the sinc; the "2" forms are the squares.
enum class SincWindow { Blackman, Blackman2, BlackmanHarris2, Hann, Hann2 };

struct SincParams {
  int sinc_len = 16;         // taps per output sample
  double f_cutoff = 0.95;    // relative to the Nyquist frequency of the lower rate
  int oversampling_factor = 64;
  SincInterpolation interpolation = SincInterpolation::Nearest;
  SincWindow window = SincWindow::Blackman2;
};

// Converts fixed-size chunks by the ratio output rate ÷ input rate. Each output sample is
// centred on its exact input position (no filter delay), so a single chunk needs no flush:
// a chunk of n samples gives ceil(n × ratio) samples.
class SincResampler {
 public:
  // Fails when the ratio is not positive and finite or a parameter is out of range.
  // max_relative_ratio bounds later ratio changes; this converter keeps its ratio fixed.
  static std::expected<SincResampler, std::string> create(double ratio, double max_relative_ratio,
                                                          size_t chunk_size,
                                                          const SincParams& params);

  // Converts exactly one chunk of chunk_size samples.
  std::expected<std::vector<float>, std::string> process(std::span<const float> input) const;

  size_t output_frames(size_t input_frames) const;
  double ratio() const { return ratio_; }
  int sinc_len() const { return sinc_len_; }

  // Output sample j of an input of `n_in` samples (zeros past either end), of which `window`
  // holds those from `window_start` on: every one output j weighs must be there.
  float output_at(size_t j, std::span<const float> window, long long window_start, long long n_in) const;

  // Weight of input sample k (0 … sinc_len − 1) for an output position `phase` ÷ oversampling past
  // input sample sinc_len ÷ 2 − 1; each phase's weights sum to 1.
  float tap(int phase, int k) const { return table_[static_cast<size_t>(phase) * sinc_len_ + k]; }

 private:
  SincResampler() = default;

  double ratio_ = 1.0;
  size_t chunk_size_ = 0;
  int sinc_len_ = 0;
  int oversampling_ = 0;
  SincInterpolation interpolation_ = SincInterpolation::Nearest;
  std::vector<float> table_;  // [oversampling + 1][sinc_len]; each phase sums to 1
};

// The same conversion fed in pieces of any size as they arrive: once finished, the samples given
// out are exactly those one SincResampler::process over the whole input gives. Keeps only the
// input that outputs still to come weigh.
class SincStream {
 public:
  static std::expected<SincStream, std::string> create(double ratio, const SincParams& params);

  // Appends to `out` every output sample the input so far completes.
  void push(std::span<const float> input, std::vector<float>& out);
  // The input has ended: appends the remaining output samples (silence past the end counts).
  void finish(std::vector<float>& out);

  double ratio() const { return kernel_.ratio(); }

 private:
  explicit SincStream(SincResampler kernel) : kernel_(std::move(kernel)) {}
  // The first input sample output j weighs.
  long long first_input(size_t j) const;

  SincResampler kernel_;
  std::vector<float> window_;  // input from window_start_ on
  long long window_start_ = 0;
  long long received_ = 0;
  size_t produced_ = 0;
};

}  // namespace audio
