#include "whisper/kernels/blas.hpp"

#include <cblas.h>
#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace whisper::kernels::blas {
namespace {
constexpr const char* kLibrary = "libopenblas.so.0";

decltype(&cblas_sgemm) sgemm_fn = nullptr;
}  // namespace

void load() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    // Kept for the life of the process: the engine may be rebuilt many times.
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    auto set_threads = handle ? reinterpret_cast<decltype(&openblas_set_num_threads)>(
                                    dlsym(handle, "openblas_set_num_threads"))
                              : nullptr;
    auto gemm = handle ? reinterpret_cast<decltype(&cblas_sgemm)>(dlsym(handle, "cblas_sgemm")) : nullptr;
    if (!set_threads || !gemm) {
      const char* why = dlerror();
      error = std::string("Failed to load OpenBLAS: ") + (why ? why : kLibrary);
      return;
    }
    set_threads(1);
    sgemm_fn = gemm;
  });
  if (!sgemm_fn) throw std::runtime_error(error);
}

void sgemm(bool b_transposed, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
           float beta, float* c, int ldc) {
  load();  // already done by whoever chose this path; a second look costs one atomic read
  sgemm_fn(CblasRowMajor, CblasNoTrans, b_transposed ? CblasTrans : CblasNoTrans, m, n, k, alpha, a, lda, b, ldb,
           beta, c, ldc);
}

}  // namespace whisper::kernels::blas
