/*
 * Turns audio samples into a normalised log-mel matrix. The samples are copied into a padded
 * buffer, overlapping windowed frames go through the FFT, and the model's filters reduce each
 * power spectrum to bands. Threads fill separate frames of the shared matrix; the final scaling
 * needs the global maximum, so it runs after they have joined.
 */
#include "whisper/mel.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <thread>

namespace whisper {
namespace {

constexpr int kFrameSize = 400;  // 25 ms at 16 kHz
constexpr int kHop = 160;        // 10 ms
constexpr int kBins = kFrameSize / 2 + 1;
constexpr int kEdgePad = kFrameSize / 2;
constexpr int kTailPad = 16000 * 30;  // 30 s of silence after the audio

using cd = std::complex<double>;

struct FftTables {
  double hann[kFrameSize];
  cd twiddle[kFrameSize];  // exp(-2πi k / 400)
  FftTables() {
    for (int i = 0; i < kFrameSize; ++i) {
      hann[i] = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / kFrameSize));
      twiddle[i] = std::polar(1.0, -2.0 * std::numbers::pi * i / kFrameSize);
    }
  }
};

const FftTables& tables() {
  static const FftTables t;
  return t;
}

// Mixed-radix FFT of length n (a divisor of 400): halves while even, plain DFT on the odd rest.
void fft(const cd* in, int stride, int n, cd* out) {
  // A length of 400 halves through 200, 100 and 50 to 25, where the direct sum takes over. The
  // step maps a smaller transform's angles onto the 400-entry table.
  const cd* tw = tables().twiddle;
  const int step = kFrameSize / n;
  if (n % 2 == 1) {
    for (int k = 0; k < n; ++k) {
      cd s = 0.0;
      for (int j = 0; j < n; ++j) s += in[j * stride] * tw[(j * k % n) * step];
      out[k] = s;
    }
    return;
  }
  const int h = n / 2;
  // Even and odd samples are transformed into the two halves of out, then combined in place.
  fft(in, stride * 2, h, out);
  fft(in + stride, stride * 2, h, out + h);
  for (int k = 0; k < h; ++k) {
    const cd e = out[k];
    const cd o = tw[k * step] * out[k + h];
    out[k] = e + o;
    out[k + h] = e - o;
  }
}

}  // namespace

Mel log_mel_spectrogram(const Model& model, std::span<const float> samples, int threads) {
  const int64_t n = int64_t(samples.size());
  Mel mel;
  mel.n_mel = model.filter_n_mel();
  // One second, 16000 samples, gives (16000 + 480000) / 160 = 3100 frames, of which n_len_org
  // counts 99.
  mel.n_len = int((n + kTailPad) / kHop);
  mel.n_len_org = int(1 + (n + kEdgePad - kFrameSize) / kHop);
  // Frames that are not computed keep -10, which equals log10 of the 1e-10 floor used below.
  mel.data.assign(size_t(mel.n_mel) * size_t(mel.n_len), -10.0f);

  // The audio with its edge: 200 mirrored samples in front (sample 1 next to the start), zeros after.
  const int64_t region = n + kEdgePad;  // frames starting past this hold nothing but padding
  std::vector<float> padded(size_t(region + kFrameSize + kHop), 0.0f);
  if (n > 0) std::memcpy(padded.data() + kEdgePad, samples.data(), size_t(n) * sizeof(float));
  for (int j = 1; j <= kEdgePad && j < n; ++j) padded[size_t(kEdgePad - j)] = samples[size_t(j)];

  // For one second this is 16200 / 160 + 1 = 102 frames; the rest are padding.
  const int computed = int(std::min<int64_t>(region / kHop + 1, mel.n_len));
  const float* filters = model.filters().data();
  const int n_fft = model.filter_n_fft();
  auto worker = [&](int first, int step) {
    const FftTables& t = tables();
    cd in[kFrameSize], out[kFrameSize];
    double power[kBins];
    // Each thread takes every step-th frame and writes only those columns, so no lock is needed.
    for (int i = first; i < computed; i += step) {
      const int64_t offset = int64_t(i) * kHop;
      const int64_t avail = std::min<int64_t>(kFrameSize, region - offset);
      for (int j = 0; j < kFrameSize; ++j)
        in[j] = j < avail ? t.hann[j] * double(padded[size_t(offset + j)]) : 0.0;
      fft(in, 1, kFrameSize, out);
      for (int k = 0; k < kBins; ++k) power[k] = std::norm(out[k]);
      for (int b = 0; b < mel.n_mel; ++b) {
        const float* row = filters + size_t(b) * size_t(n_fft);
        double sum = 0.0;
        for (int k = 0; k < kBins; ++k) sum += power[k] * double(row[k]);
        mel.data[size_t(b) * size_t(mel.n_len) + size_t(i)] = float(std::log10(std::max(sum, 1e-10)));
      }
    }
  };
  const int n_threads = std::clamp(std::min(threads, computed / 64 + 1), 1, 64);
  std::vector<std::jthread> pool;
  for (int w = 1; w < n_threads; ++w) pool.emplace_back(worker, w, n_threads);
  worker(0, n_threads);
  // Destroying the jthreads joins them, which must happen before the matrix is read.
  pool.clear();

  double mmax = -1e20;
  for (float v : mel.data) mmax = std::max(mmax, double(v));
  // Limits the range to 8 below the peak: a peak of 0 maps to 1, and anything at -8 or lower maps
  // to -1.
  mmax -= 8.0;
  for (float& v : mel.data) {
    const double c = std::max(double(v), mmax);
    v = float((double(float(c)) + 4.0) / 4.0);
  }
  return mel;
}

}  // namespace whisper
