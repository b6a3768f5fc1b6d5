/*
 * Converts weight rows between floats and their stored formats, and multiplies quantised rows by
 * 8-bit activations. A quantised row is a run of 32-weight blocks: a half-precision scale, a
 * half-precision offset for q4_1 and q5_1, 32 packed fifth bits for the q5 types, then the levels.
 * For a product, quantize_activations runs first, and dot_rows_quantized then picks a kernel by
 * weight type and by instruction set; the portable, AVX2 and AVX-512 kernels read the same bytes
 * and compute the same sum up to float rounding. Counts for quantised types are divided by 32, so
 * a remainder would be dropped without notice. The only state kept between calls is a per-thread
 * decoding buffer in dot_row.
 */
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

// Weights per quantised block. It has to agree with block_elements in traits_of and with the
// length of ActivationBlock::q, because the loops below step all three together.
constexpr int kQK = 32;

// Copies through memcpy because fields inside a block need not be aligned for their type: the
// fifth bits of q5_0, for instance, start two bytes into the block.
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

// Block of 20 bytes: scale, offset, nibbles. Levels stay unsigned here, since the offset m already
// places level 0 at the block's minimum.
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

// Block of 22 bytes: scale, 32 fifth bits, nibbles. Bit i of qh is the top bit of weight i. For
// weight 18 (j = 2) the shift by 14 brings bit 18 down to bit 4; with a nibble of 3 the level is
// then 19 and the weight 3·d, while a clear bit would give -13·d.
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

// Block of 24 bytes: scale, offset, fifth bits, nibbles. The bits are joined as for q5_0, but the
// offset m takes the place of the fixed 16.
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
  // Strides and nibble positions must match traits_of and the decoders above; q5_0 has four more
  // bytes in front of its nibbles for the fifth bits.
  const int bytes = levels == 16 ? 18 : 22;
  const int qs_at = levels == 16 ? 2 : 6;
  for (int64_t i = 0; i < nb; ++i, x += kQK, b += bytes) {
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < kQK; ++j)
      if (std::fabs(x[j]) > amax) amax = std::fabs(x[j]), max = x[j];
    // Dividing by a negative number puts the extreme value, whatever its sign, on level 0, the one
    // end that reaches full magnitude. With 16 levels and max = 4, d is -0.5: 4 becomes level 0
    // and decodes to (0 - 8)·-0.5 = 4, while -4 comes to 16.5, is capped at level 15 and decodes
    // to -3.5.
    const float d = max / float(-levels / 2);
    // A block of zeros has no scale; id = 0 sends each weight to the middle level, which decodes
    // to zero.
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    store_u16(b, fp32_to_fp16(d));
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
      // The sum is not negative apart from rounding, so truncation after adding 0.5 rounds to the
      // nearest level. The cap is needed for a value opposite in sign and equal in size to the
      // extreme, which lands one past the last level.
      const int q0 = std::min(levels - 1, int(int8_t(x[j] * id + (float(levels / 2) + 0.5f))));
      const int q1 = std::min(levels - 1, int(int8_t(x[j + 16] * id + (float(levels / 2) + 0.5f))));
      b[qs_at + j] = uint8_t((q0 & 0x0f) | ((q1 & 0x0f) << 4));
      qh |= uint32_t((q0 & 0x10) >> 4) << j;
      qh |= uint32_t((q1 & 0x10) >> 4) << (j + 16);
    }
    // Only q5_0 has room for these bits; in a q4_0 block the same bytes already hold nibbles.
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
    // The range is cut into levels - 1 steps so that both ends are representable. With lo = -1, hi
    // = 6.5 and 16 levels, d is 0.5, and x = 0.3 gives 1.3·2 + 0.5 = 3.1, level 3, which decodes
    // to 0.5. A constant block gets d = 0 and level 0, so its value rests in the offset alone.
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

// Symmetric scale with levels -127..127; -128 is not produced. Ties round away from zero here,
// whereas the activation quantisers round them to even.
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

// Lets single functions use these instructions while the rest of the file is built for the
// baseline processor. Such a function stops with an illegal instruction on a processor lacking
// them, so it may only be reached through the run-time choices in quantize_activations and
// dot_rows_for.
#define WHISPER_AVX2 __attribute__((target("avx2,fma,f16c")))
#define WHISPER_INLINE inline __attribute__((always_inline))

// Folds the eight lanes in halves: 8 to 4, 4 to 2, 2 to 1.
WHISPER_AVX2 inline float hsum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// 0xff in byte j where bit j of `bits` is set.
WHISPER_AVX2 inline __m256i bytes_from_bits(uint32_t bits) {
  // The shuffle works within 128-bit lanes, which is why the word is first repeated everywhere.
  // Result bytes 0..7 then receive byte 0 of `bits`, bytes 8..15 byte 1, and so on, and each tests
  // its own bit. For bit 9, bytes 8..15 all hold 0x02 and only byte 9 has 0x02 as its mask.
  const __m256i spread = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0);
  const __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32(int(bits)), spread);
  const __m256i bit = _mm256_set1_epi64x(int64_t(0x8040201008040201));
  return _mm256_cmpeq_epi8(_mm256_and_si256(bytes, bit), bit);
}

// 16 nibble bytes -> 32 bytes: low nibbles are elements 0..15, high nibbles 16..31.
WHISPER_AVX2 inline __m256i unpack_nibbles(const uint8_t* qs) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
  // There is no byte shift, so the 16-bit shift drags in bits of the neighbouring byte; the mask
  // removes them.
  const __m128i m = _mm_set1_epi8(0x0f);
  return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(raw, 4), m), _mm_and_si128(raw, m));
}

// ---- Products of quantised weights with 8-bit activations -------------------------------------

void quantize_activations_portable(const float* x, ActivationBlock* y, int nb) {
  // Scales each block by its own maximum, giving q in -127..127. The sum is stored already
  // multiplied by d, so a weight offset m adds simply m · sum to a product. A block of zeros gets
  // d, sum and q all zero, without dividing by zero.
  for (int i = 0; i < nb; ++i, x += kQK, ++y) {
    float amax = 0.0f;
    for (int j = 0; j < kQK; ++j) amax = std::max(amax, std::fabs(x[j]));
    const float id = amax > 0.0f ? 127.0f / amax : 0.0f;
    int sum = 0;
    for (int j = 0; j < kQK; ++j) {
      const int q = int(std::nearbyint(x[j] * id));
      y->q[j] = int8_t(q);
      sum += q;
    }
    y->d = amax / 127.0f;
    y->sum = y->d * float(sum);
  }
}

// One stored block as integers: w_j = q_j · d + m.
struct IntBlock {
  int8_t q[kQK];
  float d, m;
};

// Field order is scale, offset, fifth bits, nibbles, with absent fields skipped. Symmetric types
// have their bias removed here and leave m at 0; the vector kernels instead keep the unsigned
// levels and correct for the bias afterwards.
template <WeightType T>
IntBlock unpack_block(const uint8_t* b) {
  IntBlock r{};
  r.d = fp16_to_fp32(load_u16(b));
  if constexpr (T == WeightType::Q8_0) {
    std::memcpy(r.q, b + 2, kQK);
  } else {
    constexpr bool offset = T == WeightType::Q4_1 || T == WeightType::Q5_1;
    constexpr bool fifth = T == WeightType::Q5_0 || T == WeightType::Q5_1;
    constexpr int bias = offset ? 0 : (fifth ? 16 : 8);
    if constexpr (offset) r.m = fp16_to_fp32(load_u16(b + 2));
    const uint8_t* p = b + 2 + (offset ? 2 : 0);
    const uint32_t qh = fifth ? load_u32(p) : 0;
    const uint8_t* qs = p + (fifth ? 4 : 0);
    for (int j = 0; j < 16; ++j) {
      const int h0 = int((qh >> j) << 4) & 0x10;
      const int h1 = int(qh >> (j + 12)) & 0x10;
      r.q[j] = int8_t(((qs[j] & 0x0f) | h0) - bias);
      r.q[j + 16] = int8_t(((qs[j] >> 4) | h1) - bias);
    }
  }
  return r;
}

template <WeightType T>
float dot_quantized_portable(const uint8_t* b, const ActivationBlock* x, int nb) {
  const int bytes = traits_of(T).block_bytes;
  float acc = 0.0f;
  for (int i = 0; i < nb; ++i, b += bytes, ++x) {
    const IntBlock w = unpack_block<T>(b);
    int s = 0;
    for (int j = 0; j < kQK; ++j) s += int(w.q[j]) * int(x->q[j]);
    // Expands Σ (q_w·d_w + m)·(q_x·d_x) over the block: the integer sum takes both scales, and the
    // offset needs only the activations' stored sum.
    acc += w.d * x->d * float(s) + w.m * x->sum;
  }
  return acc;
}

WHISPER_AVX2 void quantize_activations_avx2(const float* x, ActivationBlock* y, int nb) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  // After the two packs the 4-byte groups lie as the low halves of q[0]..q[3] followed by their
  // high halves. Taking groups 0, 4, 1, 5, 2, 6, 3, 7 puts each low half next to its high half.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int i = 0; i < nb; ++i, x += kQK, ++y) {
    __m256 v[4];
    __m256 amax = _mm256_setzero_ps();
    for (int j = 0; j < 4; ++j) {
      v[j] = _mm256_loadu_ps(x + 8 * j);
      amax = _mm256_max_ps(amax, _mm256_andnot_ps(sign, v[j]));
    }
    __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float m = _mm_cvtss_f32(m4);
    // Same zero rule as the portable version. Values stay within ±127 after rounding, so the
    // saturating packs below change nothing.
    const __m256 id = _mm256_set1_ps(m > 0.0f ? 127.0f / m : 0.0f);
    __m256i q[4];
    for (int j = 0; j < 4; ++j)
      q[j] = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v[j], id), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    // Packing works within 128-bit lanes; the permutation puts the 32 bytes back in order.
    const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y->q), _mm256_permutevar8x32_epi32(packed, order));
    // Summed from the 32-bit integers before they are narrowed, then folded to one lane: 0x4e
    // swaps the 64-bit halves, 0xb1 the neighbours.
    const __m256i s = _mm256_add_epi32(_mm256_add_epi32(q[0], q[1]), _mm256_add_epi32(q[2], q[3]));
    __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4e));
    s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0xb1));
    y->d = m / 127.0f;
    y->sum = y->d * float(_mm_cvtsi128_si32(s4));
  }
}

// The block's weights as bytes: signed for q8_0; for the other types the unsigned stored levels, whose
// offset (m, or -8d / -16d) is applied through the activations' sum.
template <WeightType T>
WHISPER_AVX2 inline __m256i block_bytes(const uint8_t* b) {
  const __m256i ten = _mm256_set1_epi8(0x10);
  if constexpr (T == WeightType::Q8_0) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2));
  if constexpr (T == WeightType::Q4_0) return unpack_nibbles(b + 2);
  if constexpr (T == WeightType::Q4_1) return unpack_nibbles(b + 4);
  if constexpr (T == WeightType::Q5_0)
    return _mm256_or_si256(unpack_nibbles(b + 6), _mm256_and_si256(bytes_from_bits(load_u32(b + 2)), ten));
  return _mm256_or_si256(unpack_nibbles(b + 8), _mm256_and_si256(bytes_from_bits(load_u32(b + 4)), ten));
}

// Offset of the stored levels: w = level · d + offset.
template <WeightType T>
WHISPER_AVX2 inline float block_offset(const uint8_t* b, float d) {
  // Restores the bias that block_bytes leaves in. For q4_0 with d = 0.5, level 3 means -2.5.
  // Against a single activation q = 10 of scale 0.1, the levels give 3·10·0.05 = 1.5 and the
  // offset gives -4·1.0, in total -2.5.
  if constexpr (T == WeightType::Q4_0) return -8.0f * d;
  if constexpr (T == WeightType::Q5_0) return -16.0f * d;
  if constexpr (T == WeightType::Q4_1 || T == WeightType::Q5_1) return _cvtsh_ss(load_u16(b + 2));
  return 0.0f;
}

// Σ level_j x_j over one block as eight 32-bit partial sums. maddubs multiplies unsigned by signed
// bytes, so q8_0's signed weights lend their sign to the activations.
template <WeightType T>
struct BlockAvx2 {
  WHISPER_AVX2 static WHISPER_INLINE __m256 dot(const uint8_t* b, const int8_t* xq) {
    const __m256i w = block_bytes<T>(b);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq));
    // maddubs saturates at 16 bits, but the limits hold: activations stay within ±127, so a pair
    // reaches at most 2·128·127 = 32512, below 32767. An activation of -128 would break this, and
    // its sign could not be flipped either.
    const __m256i pairs = T == WeightType::Q8_0 ? _mm256_maddubs_epi16(_mm256_sign_epi8(w, w), _mm256_sign_epi8(x, w))
                                                : _mm256_maddubs_epi16(w, x);
    return _mm256_cvtepi32_ps(_mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
  }
};

// Σ w_j x_j over `nb` blocks with Block<T>::dot (one instruction set's block product); the caller's
// instruction set is the one that must cover it.
template <WeightType T, template <WeightType> class Block>
WHISPER_AVX2 WHISPER_INLINE float dot_quantized(const uint8_t* b, const ActivationBlock* x, int nb) {
  constexpr int bytes = traits_of(T).block_bytes;
  // Two separate accumulators let one block's multiply-add proceed without waiting for the
  // previous one. They are joined at the end, so the order of additions, and with it the last
  // bits, differs from the portable kernel.
  __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0;
  float offsets = 0.0f;
  int i = 0;
  for (; i + 2 <= nb; i += 2, b += 2 * bytes, x += 2) {
    const float d0 = _cvtsh_ss(load_u16(b)), d1 = _cvtsh_ss(load_u16(b + bytes));
    acc0 = _mm256_fmadd_ps(_mm256_set1_ps(d0 * x[0].d), Block<T>::dot(b, x[0].q), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_set1_ps(d1 * x[1].d), Block<T>::dot(b + bytes, x[1].q), acc1);
    // q8_0 weights are signed and have no offset, so this work is left out at compile time.
    if constexpr (T != WeightType::Q8_0)
      offsets += block_offset<T>(b, d0) * x[0].sum + block_offset<T>(b + bytes, d1) * x[1].sum;
  }
  for (; i < nb; ++i, b += bytes, ++x) {
    const float d = _cvtsh_ss(load_u16(b));
    acc0 = _mm256_fmadd_ps(_mm256_set1_ps(d * x->d), Block<T>::dot(b, x->q), acc0);
    if constexpr (T != WeightType::Q8_0) offsets += block_offset<T>(b, d) * x->sum;
  }
  return hsum8(_mm256_add_ps(acc0, acc1)) + offsets;
}

// ---- The same with AVX-512: the fifth bits through a byte mask, VNNI byte products -----------
#define WHISPER_AVX512 __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni")))

template <WeightType T>
WHISPER_AVX512 inline __m256i block_bytes_avx512(const uint8_t* b) {
  if constexpr (T == WeightType::Q8_0) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2));
  // Start of the nibbles, following the same layouts as the decoders; for the q5 types the fifth
  // bits are the four bytes just before it.
  constexpr int qs_at = T == WeightType::Q4_0 ? 2 : T == WeightType::Q4_1 ? 4 : T == WeightType::Q5_0 ? 6 : 8;
  // Both halves from one load: the upper lane shifted by a nibble.
  const __m256i raw = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + qs_at)));
  // The shift acts on 64-bit lanes, so bits cross byte borders and the mask has to follow it.
  const __m256i nibbles = _mm256_and_si256(_mm256_srlv_epi64(raw, _mm256_setr_epi64x(0, 0, 4, 4)), _mm256_set1_epi8(0x0f));
  if constexpr (T == WeightType::Q4_0 || T == WeightType::Q4_1) return nibbles;
  // Bit i of the stored word serves directly as the mask for byte i. Nibbles are at most 15, so
  // adding 16 cannot carry and equals setting the fifth bit.
  return _mm256_mask_add_epi8(nibbles, __mmask32(load_u32(b + qs_at - 4)), nibbles, _mm256_set1_epi8(0x10));
}

template <WeightType T>
struct BlockAvx512 {
  WHISPER_AVX512 static inline __m256 dot(const uint8_t* b, const int8_t* xq) {
    const __m256i w = block_bytes_avx512<T>(b);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq));
    const __m256i zero = _mm256_setzero_si256();
    // dpbusd adds four byte products straight into each 32-bit lane, with no 16-bit step that
    // could saturate. The first operand is read as unsigned, hence the same transfer of sign as in
    // BlockAvx2.
    const __m256i sums = T == WeightType::Q8_0 ? _mm256_dpbusd_epi32(zero, _mm256_abs_epi8(w), _mm256_sign_epi8(x, w))
                                               : _mm256_dpbusd_epi32(zero, w, x);
    return _mm256_cvtepi32_ps(sums);
  }
};

// The row loops live inside each instruction set's own function so that the block kernel inlines.
template <WeightType T>
WHISPER_AVX512 void dot_rows_avx512(const uint8_t* b, int rows, const ActivationBlock* x, int n, float* out) {
  // Rows lie back to back without padding, so the stride is exactly row_bytes. The activations are
  // the same for each row.
  for (int r = 0; r < rows; ++r) out[r] = dot_quantized<T, BlockAvx512>(b + r * row_bytes(T, n), x, n / kQK);
}
template <WeightType T>
WHISPER_AVX2 void dot_rows_avx2(const uint8_t* b, int rows, const ActivationBlock* x, int n, float* out) {
  for (int r = 0; r < rows; ++r) out[r] = dot_quantized<T, BlockAvx2>(b + r * row_bytes(T, n), x, n / kQK);
}
template <WeightType T>
void dot_rows_portable(const uint8_t* b, int rows, const ActivationBlock* x, int n, float* out) {
  for (int r = 0; r < rows; ++r) out[r] = dot_quantized_portable<T>(b + r * row_bytes(T, n), x, n / kQK);
}

using DotRows = void (*)(const uint8_t*, int, const ActivationBlock*, int, float*);

// Chooses the kernel for one weight type at run time, asking for AVX-512 first so that the wider
// kernel wins where both checks hold.
template <WeightType T>
DotRows dot_rows_for() {
  if (using_avx512_kernels()) return dot_rows_avx512<T>;
  if (using_vector_kernels()) return dot_rows_avx2<T>;
  return dot_rows_portable<T>;
}

}  // namespace

// Fills n / 32 blocks of y. Blocks do not depend on each other, so a matrix with fewer columns can
// use the leading blocks of a longer row, as linear_rows does when its outputs differ in width.
void quantize_activations(const float* x, ActivationBlock* y, int n) {
  if (using_vector_kernels()) return quantize_activations_avx2(x, y, n / kQK);
  quantize_activations_portable(x, y, n / kQK);
}

void dot_rows_quantized(WeightType type, const void* rows_begin, int rows, const ActivationBlock* x, int n,
                        float* out) {
  DotRows kernel = nullptr;
  switch (type) {
    case WeightType::Q8_0: kernel = dot_rows_for<WeightType::Q8_0>(); break;
    case WeightType::Q4_0: kernel = dot_rows_for<WeightType::Q4_0>(); break;
    case WeightType::Q4_1: kernel = dot_rows_for<WeightType::Q4_1>(); break;
    case WeightType::Q5_0: kernel = dot_rows_for<WeightType::Q5_0>(); break;
    case WeightType::Q5_1: kernel = dot_rows_for<WeightType::Q5_1>(); break;
    // F32 and F16 have no integer kernel: `out` is left untouched, so callers must check
    // is_quantized first.
    default: return;
  }
  kernel(static_cast<const uint8_t*>(rows_begin), rows, x, n, out);
}

float dot_row(WeightType type, const void* row, const float* x, int n) {
  switch (type) {
    case WeightType::F32: return dot_f32(static_cast<const float*>(row), x, n);
    case WeightType::F16: return dot_f16(static_cast<const uint16_t*>(row), x, n);
    default: break;
  }
  // One buffer per thread, so pool tasks can call this at the same time; it only grows, which
  // avoids clearing it again on later calls.
  thread_local std::vector<float> decoded;
  if (decoded.size() < size_t(n)) decoded.resize(size_t(n));
  dequantize_row(type, row, decoded.data(), n);
  return dot_f32(decoded.data(), x, n);
}

// Lossy inverse of dequantize_row. `dst` must hold row_bytes(type, n) bytes; a type outside the
// enumeration writes nothing.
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
  // The cast is valid for any int32_t because the enumeration has a fixed underlying type. Codes
  // without a case, such as 4, come back from traits_of with zero block bytes, which marks them as
  // unknown.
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

// These numbers are not WeightType codes and must not be cast: 7 is q8_0 here but Q5_1 in the
// enumeration, and 8 is q5_0 here but Q8_0 there.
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

// Writes only to `dst` and keeps no state, so different rows can be decoded in parallel, as
// linear_batched does.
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
