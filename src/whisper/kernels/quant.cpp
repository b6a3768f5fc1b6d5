#include "whisper/kernels/quant.hpp"

#include <immintrin.h>

#include <algorithm>
#include <vector>
#include <cmath>
#include <cstring>

#include "whisper/kernels/fp16.hpp"
#include "whisper/kernels/vec.hpp"

namespace whisper::kernels {
namespace {

constexpr int kQK = 32;

uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void dequant_q4_0(const uint8_t* b, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, b += 18, y += kQK) {
    const float d = fp16_to_fp32(load_u16(b));
    const uint8_t* qs = b + 2;
    for (int j = 0; j < 16; ++j) {
      y[j] = float((qs[j] & 0x0f) - 8) * d;
      y[j + 16] = float((qs[j] >> 4) - 8) * d;
    }
  }
}

void dequant_q4_1(const uint8_t* b, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, b += 20, y += kQK) {
    const float d = fp16_to_fp32(load_u16(b));
    const float m = fp16_to_fp32(load_u16(b + 2));
    const uint8_t* qs = b + 4;
    for (int j = 0; j < 16; ++j) {
      y[j] = float(qs[j] & 0x0f) * d + m;
      y[j + 16] = float(qs[j] >> 4) * d + m;
    }
  }
}

void dequant_q5_0(const uint8_t* b, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, b += 22, y += kQK) {
    const float d = fp16_to_fp32(load_u16(b));
    const uint32_t qh = load_u32(b + 2);
    const uint8_t* qs = b + 6;
    for (int j = 0; j < 16; ++j) {
      const int h0 = int((qh >> j) << 4) & 0x10;
      const int h1 = int(qh >> (j + 12)) & 0x10;
      y[j] = float(((qs[j] & 0x0f) | h0) - 16) * d;
      y[j + 16] = float(((qs[j] >> 4) | h1) - 16) * d;
    }
  }
}

void dequant_q5_1(const uint8_t* b, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, b += 24, y += kQK) {
    const float d = fp16_to_fp32(load_u16(b));
    const float m = fp16_to_fp32(load_u16(b + 2));
    const uint32_t qh = load_u32(b + 4);
    const uint8_t* qs = b + 8;
    for (int j = 0; j < 16; ++j) {
      const int h0 = int((qh >> j) << 4) & 0x10;
      const int h1 = int(qh >> (j + 12)) & 0x10;
      y[j] = float((qs[j] & 0x0f) | h0) * d + m;
      y[j + 16] = float((qs[j] >> 4) | h1) * d + m;
    }
  }
}

void dequant_q8_0(const uint8_t* b, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, b += 34, y += kQK) {
    const float d = fp16_to_fp32(load_u16(b));
    const auto* qs = reinterpret_cast<const int8_t*>(b + 2);
    for (int j = 0; j < kQK; ++j) y[j] = float(qs[j]) * d;
  }
}

void store_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Scale from the signed value of largest magnitude (q4_0: levels -8..7, q5_0: -16..15).
void quant_symmetric(const float* x, uint8_t* b, int64_t nb, int levels) {
  const int bytes = levels == 16 ? 18 : 22;
  const int qs_at = levels == 16 ? 2 : 6;
  for (int64_t i = 0; i < nb; ++i, x += kQK, b += bytes) {
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < kQK; ++j)
      if (std::fabs(x[j]) > amax) amax = std::fabs(x[j]), max = x[j];
    const float d = max / float(-levels / 2);
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    store_u16(b, fp32_to_fp16(d));
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
      const int q0 = std::min(levels - 1, int(int8_t(x[j] * id + (float(levels / 2) + 0.5f))));
      const int q1 = std::min(levels - 1, int(int8_t(x[j + 16] * id + (float(levels / 2) + 0.5f))));
      b[qs_at + j] = uint8_t((q0 & 0x0f) | ((q1 & 0x0f) << 4));
      qh |= uint32_t((q0 & 0x10) >> 4) << j;
      qh |= uint32_t((q1 & 0x10) >> 4) << (j + 16);
    }
    if (levels == 32) std::memcpy(b + 2, &qh, 4);
  }
}

// Scale and offset from the block's range (q4_1: levels 0..15, q5_1: 0..31).
void quant_affine(const float* x, uint8_t* b, int64_t nb, int levels) {
  const int bytes = levels == 16 ? 20 : 24;
  const int qs_at = levels == 16 ? 4 : 8;
  for (int64_t i = 0; i < nb; ++i, x += kQK, b += bytes) {
    float lo = x[0], hi = x[0];
    for (int j = 1; j < kQK; ++j) lo = std::min(lo, x[j]), hi = std::max(hi, x[j]);
    const float d = (hi - lo) / float(levels - 1);
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    store_u16(b, fp32_to_fp16(d));
    store_u16(b + 2, fp32_to_fp16(lo));
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
      const int q0 = std::min(levels - 1, int(uint8_t((x[j] - lo) * id + 0.5f)));
      const int q1 = std::min(levels - 1, int(uint8_t((x[j + 16] - lo) * id + 0.5f)));
      b[qs_at + j] = uint8_t((q0 & 0x0f) | ((q1 & 0x0f) << 4));
      qh |= uint32_t((q0 & 0x10) >> 4) << j;
      qh |= uint32_t((q1 & 0x10) >> 4) << (j + 16);
    }
    if (levels == 32) std::memcpy(b + 4, &qh, 4);
  }
}

void quant_q8_0(const float* x, uint8_t* b, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += kQK, b += 34) {
    float amax = 0.0f;
    for (int j = 0; j < kQK; ++j) amax = std::max(amax, std::fabs(x[j]));
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    store_u16(b, fp32_to_fp16(d));
    for (int j = 0; j < kQK; ++j) b[2 + j] = uint8_t(int8_t(std::round(x[j] * id)));
  }
}

#define WHISPER_AVX2 __attribute__((target("avx2,fma,f16c")))

WHISPER_AVX2 inline float hsum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// 0xff in byte j where bit j of `bits` is set.
WHISPER_AVX2 inline __m256i bytes_from_bits(uint32_t bits) {
  const __m256i spread = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0);
  const __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32(int(bits)), spread);
  const __m256i bit = _mm256_set1_epi64x(int64_t(0x8040201008040201));
  return _mm256_cmpeq_epi8(_mm256_and_si256(bytes, bit), bit);
}

// 16 nibble bytes -> 32 bytes: low nibbles are elements 0..15, high nibbles 16..31.
WHISPER_AVX2 inline __m256i unpack_nibbles(const uint8_t* qs) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
  const __m128i m = _mm_set1_epi8(0x0f);
  return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(raw, 4), m), _mm_and_si128(raw, m));
}

// Σ q_j x_j over one block of 32 signed bytes.
WHISPER_AVX2 inline __m256 block_dot(__m256i q, const float* x) {
  const __m128i lo = _mm256_castsi256_si128(q);
  const __m128i hi = _mm256_extracti128_si256(q, 1);
  __m256 s = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(lo)), _mm256_loadu_ps(x));
  s = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8))), _mm256_loadu_ps(x + 8), s);
  s = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(hi)), _mm256_loadu_ps(x + 16), s);
  return _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8))), _mm256_loadu_ps(x + 24), s);
}

WHISPER_AVX2 inline __m256 block_sum(const float* x) {
  return _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(x + 8)),
                       _mm256_add_ps(_mm256_loadu_ps(x + 16), _mm256_loadu_ps(x + 24)));
}

WHISPER_AVX2 float dot_avx2(WeightType type, const uint8_t* b, const float* x, int n) {
  __m256 acc = _mm256_setzero_ps();
  const int nb = n / kQK;
  const __m256i ten = _mm256_set1_epi8(0x10);
  switch (type) {
    case WeightType::Q8_0:
      for (int i = 0; i < nb; ++i, b += 34, x += kQK) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(fp16_to_fp32(load_u16(b))), block_dot(q, x), acc);
      }
      break;
    case WeightType::Q4_0:
      for (int i = 0; i < nb; ++i, b += 18, x += kQK) {
        const __m256i q = _mm256_sub_epi8(unpack_nibbles(b + 2), _mm256_set1_epi8(8));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(fp16_to_fp32(load_u16(b))), block_dot(q, x), acc);
      }
      break;
    case WeightType::Q5_0:
      for (int i = 0; i < nb; ++i, b += 22, x += kQK) {
        const __m256i high = _mm256_and_si256(bytes_from_bits(load_u32(b + 2)), ten);
        const __m256i q = _mm256_sub_epi8(_mm256_or_si256(unpack_nibbles(b + 6), high), ten);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(fp16_to_fp32(load_u16(b))), block_dot(q, x), acc);
      }
      break;
    case WeightType::Q4_1:
      for (int i = 0; i < nb; ++i, b += 20, x += kQK) {
        acc = _mm256_fmadd_ps(_mm256_set1_ps(fp16_to_fp32(load_u16(b))), block_dot(unpack_nibbles(b + 4), x), acc);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(fp16_to_fp32(load_u16(b + 2))), block_sum(x), acc);
      }
      break;
    case WeightType::Q5_1:
      for (int i = 0; i < nb; ++i, b += 24, x += kQK) {
        const __m256i high = _mm256_and_si256(bytes_from_bits(load_u32(b + 4)), ten);
        const __m256i q = _mm256_or_si256(unpack_nibbles(b + 8), high);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(fp16_to_fp32(load_u16(b))), block_dot(q, x), acc);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(fp16_to_fp32(load_u16(b + 2))), block_sum(x), acc);
      }
      break;
    default:
      break;
  }
  return hsum8(acc);
}

}  // namespace

float dot_row(WeightType type, const void* row, const float* x, int n) {
  switch (type) {
    case WeightType::F32: return dot_f32(static_cast<const float*>(row), x, n);
    case WeightType::F16: return dot_f16(static_cast<const uint16_t*>(row), x, n);
    default: break;
  }
  if (using_vector_kernels()) return dot_avx2(type, static_cast<const uint8_t*>(row), x, n);
  thread_local std::vector<float> decoded;
  if (decoded.size() < size_t(n)) decoded.resize(size_t(n));
  dequantize_row(type, row, decoded.data(), n);
  return dot_f32(decoded.data(), x, n);
}

void quantize_row(WeightType type, const float* src, void* dst, int64_t n) {
  auto* b = static_cast<uint8_t*>(dst);
  switch (type) {
    case WeightType::F32: std::memcpy(dst, src, size_t(n) * sizeof(float)); return;
    case WeightType::F16: fp32_to_fp16_row(src, static_cast<uint16_t*>(dst), n); return;
    case WeightType::Q4_0: quant_symmetric(src, b, n / kQK, 16); return;
    case WeightType::Q5_0: quant_symmetric(src, b, n / kQK, 32); return;
    case WeightType::Q4_1: quant_affine(src, b, n / kQK, 16); return;
    case WeightType::Q5_1: quant_affine(src, b, n / kQK, 32); return;
    case WeightType::Q8_0: quant_q8_0(src, b, n / kQK); return;
  }
}

std::optional<TypeTraits> type_traits(int32_t code) {
  const TypeTraits t = traits_of(WeightType(code));
  if (t.block_bytes == 0) return std::nullopt;
  return t;
}

std::string_view type_name(WeightType type) {
  switch (type) {
    case WeightType::F32: return "f32";
    case WeightType::F16: return "f16";
    case WeightType::Q4_0: return "q4_0";
    case WeightType::Q4_1: return "q4_1";
    case WeightType::Q5_0: return "q5_0";
    case WeightType::Q5_1: return "q5_1";
    case WeightType::Q8_0: return "q8_0";
  }
  return "unknown";
}

std::optional<WeightType> weight_type_for_ftype(int32_t ftype) {
  switch (ftype) {
    case 0: return WeightType::F32;
    case 1: return WeightType::F16;
    case 2: return WeightType::Q4_0;
    case 3: return WeightType::Q4_1;
    case 7: return WeightType::Q8_0;
    case 8: return WeightType::Q5_0;
    case 9: return WeightType::Q5_1;
    default: return std::nullopt;
  }
}

void dequantize_row(WeightType type, const void* src, float* dst, int64_t n) {
  const auto* b = static_cast<const uint8_t*>(src);
  switch (type) {
    case WeightType::F32: std::memcpy(dst, src, size_t(n) * sizeof(float)); return;
    case WeightType::F16: fp16_to_fp32_row(static_cast<const uint16_t*>(src), dst, n); return;
    case WeightType::Q4_0: dequant_q4_0(b, dst, n / kQK); return;
    case WeightType::Q4_1: dequant_q4_1(b, dst, n / kQK); return;
    case WeightType::Q5_0: dequant_q5_0(b, dst, n / kQK); return;
    case WeightType::Q5_1: dequant_q5_1(b, dst, n / kQK); return;
    case WeightType::Q8_0: dequant_q8_0(b, dst, n / kQK); return;
  }
}

}  // namespace whisper::kernels
