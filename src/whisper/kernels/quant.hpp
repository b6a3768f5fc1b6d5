// Weight storage types of the model files and their decoding to floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace whisper::kernels {

// Tensor type codes as stored in the tensor records.
enum class WeightType : int32_t { F32 = 0, F16 = 1, Q4_0 = 2, Q4_1 = 3, Q5_0 = 6, Q5_1 = 7, Q8_0 = 8 };

struct TypeTraits {
  int block_elements;  // weights per block
  int block_bytes;     // bytes per block
};

constexpr TypeTraits traits_of(WeightType type) {
  switch (type) {
    case WeightType::F32: return {1, 4};
    case WeightType::F16: return {1, 2};
    case WeightType::Q4_0: return {32, 18};
    case WeightType::Q4_1: return {32, 20};
    case WeightType::Q5_0: return {32, 22};
    case WeightType::Q5_1: return {32, 24};
    case WeightType::Q8_0: return {32, 34};
  }
  return {1, 0};
}

// Known tensor type code -> its traits; nullopt for codes this engine does not read.
std::optional<TypeTraits> type_traits(int32_t code);
std::string_view type_name(WeightType type);
// File-level ftype (already reduced modulo 1000) -> the main weight type.
std::optional<WeightType> weight_type_for_ftype(int32_t ftype);

inline bool is_quantized(WeightType t) { return t != WeightType::F32 && t != WeightType::F16; }

// Bytes of `n` consecutive weights (n a multiple of the block size).
inline size_t row_bytes(WeightType type, int64_t n) {
  const TypeTraits t = traits_of(type);
  return size_t(n / t.block_elements) * size_t(t.block_bytes);
}

// Decodes `n` weights (a multiple of the block size) starting at `src` into floats.
void dequantize_row(WeightType type, const void* src, float* dst, int64_t n);

// Dot product of `n` stored weights (a multiple of the block size) with floats. Halves and floats are
// read in place (the decoder's single-token products); quantised rows are decoded first, since their
// products run on dot_rows_quantized.
float dot_row(WeightType type, const void* row, const float* x, int n);

// One block of 32 activations in 8 bits: x_j ≈ q_j · d, d = max|x| / 127; `sum` = d · Σ q_j serves
// the weight types with an offset. Quantised weights multiply such blocks in integers, as the
// reference does, instead of widening every weight to a float.
struct ActivationBlock {
  float d;
  float sum;
  int8_t q[32];
};

// Quantises `n` activations (a multiple of the block size) once per product.
void quantize_activations(const float* x, ActivationBlock* y, int n);

// out[r] = Σ w_rj x_j for `rows` consecutive stored rows of `n` weights of a quantised type, with
// activations from quantize_activations.
void dot_rows_quantized(WeightType type, const void* rows_begin, int rows, const ActivationBlock* x, int n,
                        float* out);

// Encodes `n` floats (a multiple of the block size) the way the reference quantiser does; used to
// write model files for tests and benchmarks.
void quantize_row(WeightType type, const float* src, void* dst, int64_t n);

}  // namespace whisper::kernels
