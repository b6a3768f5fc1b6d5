// Vector kernels on rows of floats and halves. Each picks its AVX2/FMA/F16C form at run time when the
// processor has it, else a portable one.
#pragma once

#include <cstdint>

namespace whisper::kernels {

bool cpu_has_avx2();
// Tests use this to check the portable forms against the vector ones.
void force_portable_kernels(bool on);
bool using_vector_kernels();
// AVX-512 (byte/word forms, VNNI) serves the integer products of quantised weights when present;
// tests can hold those at their AVX2 form.
bool cpu_has_avx512_vnni();
void force_avx2_kernels(bool on);
bool using_avx512_kernels();

void fp16_to_fp32_row(const uint16_t* x, float* y, int64_t n);
void fp32_to_fp16_row(const float* x, uint16_t* y, int64_t n);

float dot_f32(const float* a, const float* b, int n);
float dot_f16(const uint16_t* a, const float* b, int n);  // halves · floats
// out[r] = dot_f16(a + r·stride, b, n) for r < rows: attention scores over cached keys, eight keys
// at a time so that short rows (one head) do not pay a reduction each.
void dot_f16_rows(const uint16_t* a, int64_t stride, int rows, const float* b, int n, float* out);

// y[i] += x[i]
void add_row(float* y, const float* x, int n);
// The same for single-precision values at any address: a row read in place from the model file.
void add_unaligned_row(float* y, const void* x, int n);
// x = softmax(scale * x) in place.
void softmax_row(float* x, int n, float scale);
// Tanh-form GELU through a half-float table (values rounded to half, 0 below -10, identity above 10).
void gelu_row(float* x, int n);
float gelu_reference(float x);  // the tanh form itself, in single precision
// y = (x - mean) / sqrt(var + eps) * w + b
void layer_norm_row(const float* x, float* y, int n, const float* w, const float* b, float eps);

}  // namespace whisper::kernels
