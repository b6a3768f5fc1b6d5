// Vector kernels on rows of floats and halves. Each picks its AVX2/FMA/F16C form at run time when the
// processor has it, else a portable one.
#pragma once

#include <cstdint>

namespace whisper::kernels {

bool cpu_has_avx2();
// Tests use this to check the portable forms against the vector ones.
void force_portable_kernels(bool on);
bool using_vector_kernels();

void fp16_to_fp32_row(const uint16_t* x, float* y, int64_t n);
void fp32_to_fp16_row(const float* x, uint16_t* y, int64_t n);

float dot_f32(const float* a, const float* b, int n);
float dot_f16(const uint16_t* a, const float* b, int n);  // halves · floats

// y[i] += x[i]
void add_row(float* y, const float* x, int n);
// x = softmax(scale * x) in place.
void softmax_row(float* x, int n, float scale);
// Tanh-form GELU through a half-float table (values rounded to half, 0 below -10, identity above 10).
void gelu_row(float* x, int n);
float gelu_reference(float x);  // the tanh form itself, in single precision
// y = (x - mean) / sqrt(var + eps) * w + b
void layer_norm_row(const float* x, float* y, int n, const float* w, const float* b, float eps);

}  // namespace whisper::kernels
