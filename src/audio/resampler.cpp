/*
 * Computes each output sample as a weighted sum of the input samples around its position, with
 * weights from a table built once in create. SincResampler::process handles a whole input at once,
 * while SincStream buffers pieces and emits an output as soon as its inputs are there. Both go
 * through output_at with positions counted from the start of the whole input, which is why their
 * results agree. A stream takes any number of push calls and then one finish.
 */
#include "audio/resampler.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>

namespace audio {
namespace {

// Each window peaks at 1 for z = 0.5 and falls to zero, or close to it, at both ends, which fades
// the sinc out instead of cutting it off.
double window_at(SincWindow w, double z) {  // z in [0, 1]
  const double a = 2.0 * std::numbers::pi * z;
  switch (w) {
    case SincWindow::Blackman: return 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
    case SincWindow::Blackman2: {
      const double b = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
      return b * b;
    }
    case SincWindow::BlackmanHarris2: {
      const double b = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2.0 * a) - 0.01168 * std::cos(3.0 * a);
      return b * b;
    }
    case SincWindow::Hann: return 0.5 - 0.5 * std::cos(a);
    case SincWindow::Hann2: {
      const double h = 0.5 - 0.5 * std::cos(a);
      return h * h;
    }
  }
  // Reached only by a value outside the enumerators, which leaves the sinc unweighted.
  return 1.0;
}

// The limit at 0 is given directly, as the formula would divide 0 by 0. The table hits this case
// at phase 0, tap sinc_len / 2 - 1.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

}  // namespace

std::expected<SincResampler, std::string> SincResampler::create(double ratio,
                                                                double max_relative_ratio,
                                                                size_t chunk_size,
                                                                const SincParams& params) {
  // Written as a negated comparison so that a NaN is refused too.
  if (!(ratio > 0.0) || !std::isfinite(ratio)) return std::unexpected(std::string("invalid ratio"));
  if (!(max_relative_ratio >= 1.0)) return std::unexpected(std::string("invalid relative ratio"));
  if (params.sinc_len < 2 || params.sinc_len % 2 != 0 || params.oversampling_factor < 1 ||
      !(params.f_cutoff > 0.0 && params.f_cutoff <= 1.0))
    return std::unexpected(std::string("invalid interpolation parameters"));

  SincResampler r;
  r.ratio_ = ratio;
  r.chunk_size_ = chunk_size;
  r.sinc_len_ = params.sinc_len;
  r.oversampling_ = params.oversampling_factor;
  r.interpolation_ = params.interpolation;

  // When reducing the rate, the cutoff follows the output's Nyquist frequency.
  const double cutoff = params.f_cutoff * std::min(1.0, ratio);
  const int half = params.sinc_len / 2;
  // One row more than the oversampling factor: the last row stands for a full input step, which
  // rounding up and the upper neighbour in linear interpolation can both reach.
  r.table_.resize(static_cast<size_t>(r.oversampling_ + 1) * r.sinc_len_);
  for (int p = 0; p <= r.oversampling_; ++p) {
    const double frac = static_cast<double>(p) / r.oversampling_;
    double sum = 0.0;
    float* row = &r.table_[static_cast<size_t>(p) * r.sinc_len_];
    for (int k = 0; k < r.sinc_len_; ++k) {
      // With 16 taps at phase 0, d runs from 7 at tap 0 through 0 at tap 7 to -8 at tap 15. Adding
      // half and dividing by 16 keeps the window position within 0 to 1.
      const double d = frac + half - 1 - k;  // distance from the output position to the tap
      const double v = sinc(cutoff * d) * window_at(params.window, (d + half) / params.sinc_len);
      row[k] = static_cast<float>(v);
      sum += v;
    }
    // Dividing by the row's sum keeps a constant input at its level whatever the phase; otherwise
    // the level would ripple with the output position.
    for (int k = 0; k < r.sinc_len_; ++k) row[k] = static_cast<float>(row[k] / sum);  // unit DC gain
  }
  return r;
}

// The small subtraction keeps a product that rounding lifted just above a whole number from adding
// a sample: 3 samples at ratio 1/3 give 1. Empty input gives 0.
size_t SincResampler::output_frames(size_t input_frames) const {
  return static_cast<size_t>(std::ceil(static_cast<double>(input_frames) * ratio_ - 1e-9));
}

// Splits the output position into a whole input index and a table phase. With ratio 2, 16 taps and
// 64 phases, output 5 lies at 2.5: base is 2, pos is 32, and the taps cover inputs -5 to 10, of
// which the negative ones count as silence.
float SincResampler::output_at(size_t j, std::span<const float> window, long long window_start, long long n_in) const {
  const int half = sinc_len_ / 2;
  const double t = static_cast<double>(j) * (1.0 / ratio_);
  const auto base = static_cast<long long>(std::floor(t));
  const double pos = (t - static_cast<double>(base)) * oversampling_;
  const long long first = base - half + 1;

  auto convolve = [&](int phase) {
    double acc = 0.0;
    for (int k = 0; k < sinc_len_; ++k) {
      const long long m = first + k;
      if (m >= 0 && m < n_in) acc += static_cast<double>(window[m - window_start]) * tap(phase, k);
    }
    return acc;
  };
  if (interpolation_ == SincInterpolation::Nearest) return static_cast<float>(convolve(static_cast<int>(std::lround(pos))));
  const int p0 = static_cast<int>(pos);
  const double w = pos - p0;
  // Blends the two nearest phases by the remaining fraction; the min keeps the upper row inside
  // the table should pos round up to the last phase.
  return static_cast<float>((1.0 - w) * convolve(p0) + w * convolve(std::min(p0 + 1, oversampling_)));
}

std::expected<std::vector<float>, std::string> SincResampler::process(
    std::span<const float> input) const {
  if (input.size() != chunk_size_)
    return std::unexpected(std::string("input chunk has the wrong length"));
  std::vector<float> out(output_frames(input.size()));
  const auto n_in = static_cast<long long>(input.size());
  for (size_t j = 0; j < out.size(); ++j) out[j] = output_at(j, input, 0, n_in);
  return out;
}

std::expected<SincStream, std::string> SincStream::create(double ratio, const SincParams& params) {
  // The stream calls only output_at and the kernel's size queries, never process, so the chunk
  // size of 0 has no effect.
  auto kernel = SincResampler::create(ratio, 1.0, 0, params);
  if (!kernel) return std::unexpected(std::move(kernel.error()));
  return SincStream(std::move(*kernel));
}

// Must give the same index as `first` in output_at, since push uses it to decide what is complete
// and what may be dropped. It is negative near the start: -7 for output 0 with 16 taps.
long long SincStream::first_input(size_t j) const {
  const double t = static_cast<double>(j) * (1.0 / kernel_.ratio());
  return static_cast<long long>(std::floor(t)) - kernel_.sinc_len() / 2 + 1;
}

// With 16 taps, output 0 weighs inputs up to index 8 and so appears once 9 samples have arrived.
// Input too short to complete an output is only stored.
void SincStream::push(std::span<const float> input, std::vector<float>& out) {
  window_.insert(window_.end(), input.begin(), input.end());
  received_ += static_cast<long long>(input.size());
  // Output j is complete once its last input, first_input(j) + sinc_len - 1, has arrived.
  while (first_input(produced_) + kernel_.sinc_len() <= received_) {
    // The end of the input is not known yet, so no upper limit is given; the loop condition
    // ensures that every input weighed has arrived.
    out.push_back(kernel_.output_at(produced_, window_, window_start_, LLONG_MAX));
    ++produced_;
  }
  // Input no later output weighs goes, in large steps so that dropping it stays cheap.
  // (When reducing the rate a lot, the next output may weigh none of the input so far.)
  const long long keep_from = std::max(0LL, first_input(produced_));
  // Limited to what the window holds, because the next output may start beyond all the input
  // received.
  const auto drop = std::min(window_.size(), static_cast<size_t>(std::max(0LL, keep_from - window_start_)));
  // Erasing shifts the rest of the buffer, so it waits until at least half can go: of 100 samples,
  // 40 unused ones stay and 50 are removed.
  if (drop > 0 && drop * 2 >= window_.size()) {
    window_.erase(window_.begin(), window_.begin() + static_cast<long>(drop));
    // Has to advance with the erase, as output_at finds a sample by its absolute index minus this
    // start.
    window_start_ += static_cast<long long>(drop);
  }
}

// The final length is now known, so the remaining outputs treat inputs from received_ on as
// silence. The counters are not reset, so a stream serves one input.
void SincStream::finish(std::vector<float>& out) {
  const size_t total = kernel_.output_frames(static_cast<size_t>(received_));
  for (; produced_ < total; ++produced_) out.push_back(kernel_.output_at(produced_, window_, window_start_, received_));
  window_.clear();
}

}  // namespace audio
