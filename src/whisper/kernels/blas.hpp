#pragma once

// OpenBLAS, opened where it is used instead of linked: loading it starts its worker threads and
// costs the program about 3 MB, and only the kernels for CPUs without AVX-512 VNNI call it.
namespace whisper::kernels::blas {

// Opens the library once and keeps it single-threaded: the pool's threads call it side by side.
// Throws std::runtime_error("Failed to load OpenBLAS: …") when it cannot be opened.
void load();

// Row-major C = alpha·A·op(B) + beta·C, with op(B) = Bᵀ when b_transposed. Opens the library if
// load() has not; call load() first where a missing library must be reported rather than thrown here.
void sgemm(bool b_transposed, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
           float beta, float* c, int ldc);

}  // namespace whisper::kernels::blas
