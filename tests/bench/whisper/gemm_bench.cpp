// Mode "gemm": the encoder's batched products two ways, to justify how BLAS and the pool share cores:
//   pool  - our pool hands out tiles, each multiplied by single-threaded BLAS (what the engine does);
//   blas  - one call with BLAS's own threads (our pool idle).
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "bench_options.hpp"
#include "whisper/kernels/blas.hpp"
#include "whisper/kernels/matmul.hpp"

namespace whisper::bench {

int run_gemm(const Options& o) {
  using Clock = std::chrono::steady_clock;
  struct Shape { int m, k, n; };
  const Shape shapes[] = {{1500, 512, 512}, {1500, 512, 2048}, {1500, 2048, 512}};
  std::mt19937 rng(1);
  std::normal_distribution<float> nd;
  kernels::blas::load();
  kernels::ThreadPool pool(o.threads);
  std::vector<float> scratch;
  std::printf("threads: %d\n", o.threads);
  for (const Shape& s : shapes) {
    std::vector<float> x(size_t(s.m) * s.k), y(size_t(s.m) * s.n);
    auto* w = static_cast<float*>(std::aligned_alloc(64, size_t(s.n) * s.k * sizeof(float)));
    std::unique_ptr<float, decltype(&std::free)> keep(w, &std::free);
    for (float& v : x) v = nd(rng);
    for (size_t i = 0; i < size_t(s.n) * s.k; ++i) w[i] = nd(rng);
    Tensor t;
    t.type = kernels::WeightType::F32;
    t.ne[0] = s.k;
    t.ne[1] = s.n;
    t.data = reinterpret_cast<const uint8_t*>(w);
    t.bytes = size_t(s.n) * s.k * sizeof(float);
    const double gflop = 2.0 * s.m * s.n * s.k / 1e9;

    auto time = [&](auto&& product) {
      product();  // warm-up
      const auto t0 = Clock::now();
      for (int r = 0; r < o.runs; ++r) product();
      return std::chrono::duration<double>(Clock::now() - t0).count() / o.runs;
    };
    const double pooled = time([&] {
      kernels::linear(pool, scratch, t, nullptr, x.data(), s.m, s.k, y.data(), s.n, kernels::Epilogue::Store);
    });
    openblas_set_num_threads(o.threads);
    const double own = time([&] {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, s.m, s.n, s.k, 1.0f, x.data(), s.k, w, s.k, 0.0f,
                  y.data(), s.n);
    });
    openblas_set_num_threads(1);
    std::printf("%dx%d . %dx%d: pool %.1f GFLOP/s (%.2f ms), blas threads %.1f GFLOP/s (%.2f ms)\n", s.m, s.k, s.k,
                s.n, gflop / pooled, pooled * 1e3, gflop / own, own * 1e3);
  }
  return 0;
}

}  // namespace whisper::bench
