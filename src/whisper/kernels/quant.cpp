#include "whisper/kernels/quant.hpp"

#include <algorithm>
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

}  // namespace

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
  switch (WeightType(code)) {
    case WeightType::F32: return TypeTraits{1, 4};
    case WeightType::F16: return TypeTraits{1, 2};
    case WeightType::Q4_0: return TypeTraits{kQK, 18};
    case WeightType::Q4_1: return TypeTraits{kQK, 20};
    case WeightType::Q5_0: return TypeTraits{kQK, 22};
    case WeightType::Q5_1: return TypeTraits{kQK, 24};
    case WeightType::Q8_0: return TypeTraits{kQK, 34};
  }
  return std::nullopt;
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
