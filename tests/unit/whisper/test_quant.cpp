/*
 * Tests the numeric kernels under the speech model: block encoding and decoding, half-precision
 * conversion, dot products, packed matrix products, softmax, GELU and layer norm. Expected values
 * come from stored reference files, from plain double-precision loops or from small cases worked
 * by hand. Many tests run the same input through several implementations, chosen by the force_*
 * switches. Those switches outlive the call that sets them, so a test that changes them sets them
 * back to false at its end.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "test_model_fixtures.hpp"
#include "whisper/kernels/fp16.hpp"
#include "whisper/kernels/gemm_avx512.hpp"
#include "whisper/kernels/quant.hpp"
#include "whisper/kernels/vec.hpp"

namespace whisper {
namespace {

using kernels::WeightType;
using namespace whisper::testing;

// A fixed seed makes a failure repeatable; the tests pass different seeds so that their inputs
// differ.
std::vector<float> normal_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<float> v(n);
  for (float& e : v) e = nd(rng);
  return v;
}

TEST(Dequantize, EveryBlockTypeReproducesTheReferenceExactly) {
  WHISPER_REQUIRE_FIXTURES();
  for (const auto& c : manifest()["dequant"]["cases"]) {
    SCOPED_TRACE(c["type"].get<std::string>());
    const auto blocks = read_bytes(fixtures_dir() / c["blocks"].get<std::string>());
    const auto want = read_floats(fixtures_dir() / c["values"].get<std::string>());
    const auto type = WeightType(c["tensor_type_code"].get<int>());
    // Ties the length of the block file to the value count before decoding, so that the kernel
    // does not read past the blocks.
    ASSERT_EQ(blocks.size(), kernels::row_bytes(type, int64_t(want.size())));
    for (bool portable : {false, true}) {
      kernels::force_portable_kernels(portable);
      std::vector<float> got(want.size());
      kernels::dequantize_row(type, blocks.data(), got.data(), int64_t(got.size()));
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "value " << i << (portable ? " (portable)" : "");  // ±0 compare equal
    }
    // Back to the automatic choice, or later tests would go on using the portable form.
    kernels::force_portable_kernels(false);
  }
}

TEST(Quantize, EveryBlockTypeEncodesLikeTheReference) {
  WHISPER_REQUIRE_FIXTURES();
  const auto source = read_floats(fixtures_dir() / "dequant/source.f32");
  for (const auto& c : manifest()["dequant"]["cases"]) {
    SCOPED_TRACE(c["type"].get<std::string>());
    const auto want = read_bytes(fixtures_dir() / c["blocks"].get<std::string>());
    std::vector<uint8_t> got(want.size());
    kernels::quantize_row(WeightType(c["tensor_type_code"].get<int>()), source.data(), got.data(),
                          int64_t(source.size()));
    // The whole encoding must match byte for byte, not just decode to close values.
    EXPECT_EQ(got, want);
  }
}

TEST(Dequantize, RowDotProductsAgreeWithTheDecodedValues) {
  WHISPER_REQUIRE_FIXTURES();
  const std::vector<float> x = normal_values(2048, 3);
  for (const auto& c : manifest()["dequant"]["cases"]) {
    SCOPED_TRACE(c["type"].get<std::string>());
    const auto blocks = read_bytes(fixtures_dir() / c["blocks"].get<std::string>());
    const auto values = read_floats(fixtures_dir() / c["values"].get<std::string>());
    double want = 0, scale = 0;
    // Sums the magnitudes of the products beside the products. Positive and negative terms can
    // cancel to nearly zero, so a tolerance relative to the result would be far too tight; one
    // relative to scale follows the rounding the sum really meets.
    for (size_t i = 0; i < x.size(); ++i) want += double(values[i]) * x[i], scale += std::abs(double(values[i]) * x[i]);
    for (bool portable : {false, true}) {
      kernels::force_portable_kernels(portable);
      const float got = kernels::dot_row(WeightType(c["tensor_type_code"].get<int>()), blocks.data(), x.data(), 2048);
      EXPECT_NEAR(got, want, 1e-5 * scale) << (portable ? "portable" : "vector");
    }
    kernels::force_portable_kernels(false);
  }
}

// Each instruction set the processor offers, and the portable form; resets to the best at the end.
template <class F>
void for_each_kernel_level(F&& f) {
  struct Level { const char* name; bool available, portable, avx2; };
  // The first row forces nothing and so leaves the choice to the kernels; the second holds them to
  // AVX2 and the third to portable code. Rows the processor cannot run are skipped, but the last
  // is always available, so f runs at least once.
  const Level levels[] = {{"avx512", kernels::cpu_has_avx512_vnni(), false, false},
                          {"avx2", kernels::cpu_has_avx2(), false, true},
                          {"portable", true, true, false}};
  for (const Level& l : levels) {
    if (!l.available) continue;
    SCOPED_TRACE(l.name);
    // Both switches are set on every pass, so nothing carries over from the level before.
    kernels::force_portable_kernels(l.portable);
    kernels::force_avx2_kernels(l.avx2);
    f();
  }
  kernels::force_portable_kernels(false);
  kernels::force_avx2_kernels(false);
}

TEST(QuantizedProducts, ActivationBlocksRoundToTheNearestLevel) {
  // 96 values make three blocks of 32: an ordinary one, an all-zero one and one with an outlier.
  std::vector<float> x = normal_values(96, 5);
  std::fill(x.begin() + 32, x.begin() + 64, 0.0f);  // an all-zero block must not divide by zero
  x[70] = -50.0f;                                    // the largest magnitude negative: level -127
  std::vector<kernels::ActivationBlock> want;
  for_each_kernel_level([&] {
    std::vector<kernels::ActivationBlock> got(3);
    kernels::quantize_activations(x.data(), got.data(), 96);
    for (int b = 0; b < 3; ++b) {
      int sum = 0;
      for (int j = 0; j < 32; ++j) {
        const float v = x[size_t(b * 32 + j)];
        // Rounding to the nearest level is off by at most half a step d; the small constant allows
        // for float error and is all that remains when d is 0.
        EXPECT_LE(std::abs(float(got[size_t(b)].q[j]) * got[size_t(b)].d - v), 0.5f * got[size_t(b)].d + 1e-6f);
        sum += got[size_t(b)].q[j];
      }
      // The stored sum is that of the decoded values, d times the sum of the levels.
      EXPECT_FLOAT_EQ(got[size_t(b)].sum, got[size_t(b)].d * float(sum));
    }
    EXPECT_EQ(got[1].d, 0.0f);
    // x[70] is entry 6 of block 2, since 70 = 2 * 32 + 6. Its step is 50 / 127, about 0.394, and
    // -50 / 0.394 gives -127.
    EXPECT_EQ(got[2].q[6], -127);
    // The first level that runs sets the blocks to which the later ones are compared.
    if (want.empty()) want = got;
    // Every form gives the same blocks, so results do not depend on the processor.
    for (int b = 0; b < 3; ++b) {
      EXPECT_EQ(got[size_t(b)].d, want[size_t(b)].d);
      EXPECT_EQ(0, std::memcmp(got[size_t(b)].q, want[size_t(b)].q, 32));
    }
  });
}

TEST(QuantizedProducts, RowsTimesQuantizedActivationsAreExact) {
  WHISPER_REQUIRE_FIXTURES();
  const std::vector<float> x = normal_values(512, 11);
  for (const auto& c : manifest()["dequant"]["cases"]) {
    const auto type = WeightType(c["tensor_type_code"].get<int>());
    if (!kernels::is_quantized(type)) continue;
    SCOPED_TRACE(c["type"].get<std::string>());
    const auto blocks = read_bytes(fixtures_dir() / c["blocks"].get<std::string>());
    const auto values = read_floats(fixtures_dir() / c["values"].get<std::string>());
    const int rows = int(values.size() / x.size());
    // With a single row, a kernel that mixed up its rows could still pass.
    ASSERT_GE(rows, 2);
    for_each_kernel_level([&] {
      std::vector<kernels::ActivationBlock> xq(x.size() / 32);
      kernels::quantize_activations(x.data(), xq.data(), int(x.size()));
      std::vector<float> got(static_cast<size_t>(rows));
      kernels::dot_rows_quantized(type, blocks.data(), rows, xq.data(), int(x.size()), got.data());
      for (int r = 0; r < rows; ++r) {
        // The products of the decoded weights with the decoded activations: only float rounding apart.
        double want = 0, scale = 0;
        for (size_t j = 0; j < x.size(); ++j) {
          // Value j lies in block j / 32 at place j % 32. Using the rounded activations here keeps
          // their rounding error out of the comparison, which allows the tight bound below.
          const double p = double(values[size_t(r) * x.size() + j]) * xq[j / 32].q[j % 32] * xq[j / 32].d;
          want += p, scale += std::abs(p);
        }
        EXPECT_NEAR(got[size_t(r)], want, 1e-5 * scale) << "row " << r;
      }
    });
  }
}

TEST(QuantizedProducts, PackedPanelsGiveThePlainProduct) {
  if (!kernels::cpu_has_avx512_vnni()) GTEST_SKIP() << "no AVX-512 on this processor";
  // Row counts around the register tile, a column count that leaves a part panel, and a depth that
  // takes more than one pass; stored as halves to cover the widening while packing.
  const int n = 45, k = 700;
  // Holds n rows of k weights, one row for each output column: the weight for column j at depth c
  // is at j * k + c.
  const std::vector<float> w = normal_values(size_t(n) * k, 21);
  std::vector<uint16_t> wh(w.size());
  kernels::fp32_to_fp16_row(w.data(), wh.data(), int64_t(w.size()));
  std::vector<float> packed(kernels::packed_floats(n, k));
  // Rounds up so that a part panel counts: 45 columns in panels of 32 give (45 + 31) / 32 = 2, the
  // second with 13 columns in use.
  const int panels = (n + kernels::kPanelColumns - 1) / kernels::kPanelColumns;
  // The row stride is given in bytes, two for each half: 700 * 2 = 1400.
  for (int p = 0; p < panels; ++p)
    kernels::pack_panel(WeightType::F16, reinterpret_cast<const uint8_t*>(wh.data()), size_t(k) * 2, n, k, p, packed.data());
  for (int rows : {1, 11, 12, 25}) {
    for (bool accumulate : {false, true}) {
      SCOPED_TRACE(::testing::Message() << rows << " rows" << (accumulate ? ", accumulating" : ""));
      const std::vector<float> x = normal_values(size_t(rows) * k, unsigned(rows));
      // Three spare columns end each output row; a write past column n would change their 0.5.
      const int ldy = n + 3;
      std::vector<float> y(size_t(rows) * ldy, 0.5f);
      // Columns 32.. through the second panel alone, then 0..31, as tiles of a product would.
      kernels::gemm_packed(x.data(), k, rows, packed.data(), k, 32, n - 32, y.data() + 32, ldy, accumulate);
      // The start column selects the packed weights, while the output pointer is already moved to
      // that column, as the call above shows with 32 in both places.
      kernels::gemm_packed(x.data(), k, rows, packed.data(), k, 0, 32, y.data(), ldy, accumulate);
      for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < ldy; ++j) {
          // Without accumulation the old 0.5 must disappear; with it, the product is added on top.
          double want = j < n ? (accumulate ? 0.5 : 0.0) : 0.5;  // columns past n untouched
          for (int c = 0; c < k && j < n; ++c)
            want += double(x[size_t(i) * k + c]) * kernels::fp16_to_fp32(wh[size_t(j) * k + c]);
          ASSERT_NEAR(y[size_t(i) * ldy + j], want, 1e-3) << i << ", " << j;
        }
      }
    }
  }
}

TEST(Half, NarrowingMatchesTheReferenceEncoding) {
  WHISPER_REQUIRE_FIXTURES();
  const auto source = read_floats(fixtures_dir() / "dequant/source.f32");
  const auto blocks = read_bytes(fixtures_dir() / "dequant/blocks-f16.bin");
  for (bool portable : {false, true}) {
    kernels::force_portable_kernels(portable);
    std::vector<uint16_t> h(source.size());
    kernels::fp32_to_fp16_row(source.data(), h.data(), int64_t(h.size()));
    // Comparing bytes also tells -0 from +0, which a comparison of values would not.
    EXPECT_EQ(0, std::memcmp(h.data(), blocks.data(), blocks.size())) << (portable ? "portable" : "vector");
  }
  kernels::force_portable_kernels(false);
}

TEST(Half, ConversionsHandleSpecialValues) {
  struct Case { float f; uint16_t h; float back; };
  // 65504 is the largest finite half, so 1e6 becomes infinity. 0x1p-24 is the smallest positive
  // half: 0x1p-25 lies midway between it and 0 and goes to the even 0, while 0x1.8p-24 lies midway
  // between codes 1 and 2 and goes to 2. Near 1 the step is 0x1p-10, so 1 + 0x1p-11 is a tie that
  // falls back to 0x3c00, and 1 + 0x1.8p-11 is past the middle and rounds up.
  const Case cases[] = {{0.0f, 0x0000, 0.0f},          {-0.0f, 0x8000, -0.0f},
                        {1.0f, 0x3c00, 1.0f},          {-2.0f, 0xc000, -2.0f},
                        {65504.0f, 0x7bff, 65504.0f},  {1e6f, 0x7c00, INFINITY},
                        {-INFINITY, 0xfc00, -INFINITY}, {0x1p-24f, 0x0001, 0x1p-24f},
                        {0x1p-25f, 0x0000, 0.0f},      {0x1.8p-24f, 0x0002, 0x1p-23f},  // ties to even
                        {1.0f + 0x1p-11f, 0x3c00, 1.0f}, {1.0f + 0x1.8p-11f, 0x3c01, 1.0f + 0x1p-10f}};
  for (const auto& c : cases) {
    EXPECT_EQ(kernels::fp32_to_fp16(c.f), c.h) << c.f;
    // Compares bits because -0.0f == 0.0f would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint32_t>(kernels::fp16_to_fp32(c.h)), std::bit_cast<uint32_t>(c.back)) << c.f;
  }
  EXPECT_TRUE(std::isnan(kernels::fp16_to_fp32(kernels::fp32_to_fp16(NAN))));
  // Every half widens and narrows back to itself (NaNs aside).
  for (uint32_t i = 0; i < 65536; ++i) {
    // All exponent bits set with a nonzero fraction is a NaN; the infinities have a zero fraction
    // and stay in the test.
    if ((i & 0x7c00) == 0x7c00 && (i & 0x3ff)) continue;
    ASSERT_EQ(kernels::fp32_to_fp16(kernels::fp16_to_fp32(uint16_t(i))), i);
  }
}

TEST(VectorKernels, PortableAndVectorFormsAgree) {
  if (!kernels::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(7);
  std::normal_distribution<float> nd;
  // Lengths below, at and above the 8 floats of an AVX2 register, so that whole vectors and
  // leftover elements are both covered.
  for (int n : {1, 7, 8, 31, 64, 100, 1500}) {
    SCOPED_TRACE(n);
    std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
    std::vector<uint16_t> ah(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) a[size_t(i)] = nd(rng), b[size_t(i)] = nd(rng);
    kernels::fp32_to_fp16_row(a.data(), ah.data(), n);
    float results[2][2];
    std::vector<float> soft[2];
    for (int p = 0; p < 2; ++p) {
      kernels::force_portable_kernels(p == 1);
      results[p][0] = kernels::dot_f32(a.data(), b.data(), n);
      results[p][1] = kernels::dot_f16(ah.data(), b.data(), n);
      // softmax_row works in place, so each form gets its own copy of the input.
      soft[p] = a;
      kernels::softmax_row(soft[p].data(), n, 0.125f);
    }
    kernels::force_portable_kernels(false);
    // Rounding error grows with the number of terms, and the two forms may add them in a different
    // order.
    const float tol = 1e-5f * float(n);
    EXPECT_NEAR(results[0][0], results[1][0], tol);
    EXPECT_NEAR(results[0][1], results[1][1], tol);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(soft[0][size_t(i)], soft[1][size_t(i)], 2e-6f);
      // Only the vector form is summed; the check above ties the portable one to it.
      sum += soft[0][size_t(i)];
    }
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
}

TEST(VectorKernels, ManyHalfRowsEqualOneAtATime) {
  std::mt19937 rng(9);
  std::normal_distribution<float> nd;
  for (int n : {64, 8, 12}) {
    for (int rows : {1, 8, 19}) {
      SCOPED_TRACE(::testing::Message() << n << " x " << rows);
      // Five unused values between rows expose a kernel that takes the rows to be contiguous. The
      // stride counts elements, not bytes.
      const int stride = n + 5;
      std::vector<uint16_t> a(size_t(rows) * stride);
      std::vector<float> b(static_cast<size_t>(n)), got(static_cast<size_t>(rows));
      for (auto& v : a) v = kernels::fp32_to_fp16(nd(rng));
      for (auto& v : b) v = nd(rng);
      for (bool portable : {false, true}) {
        kernels::force_portable_kernels(portable);
        kernels::dot_f16_rows(a.data(), stride, rows, b.data(), n, got.data());
        for (int r = 0; r < rows; ++r)
          EXPECT_NEAR(got[size_t(r)], kernels::dot_f16(a.data() + size_t(r) * stride, b.data(), n), 1e-5f * float(n));
      }
      kernels::force_portable_kernels(false);
    }
  }
}

TEST(VectorKernels, GeluFollowsTheTanhFormRoundedToHalf) {
  struct Case { float x; float want; };
  // From 10 upwards the input must come back unchanged and from -10 downwards the result must be
  // 0, both exactly; the sweep below stays between those ends.
  const Case cases[] = {{-20.0f, 0.0f}, {-10.0f, 0.0f}, {0.0f, 0.0f}, {10.0f, 10.0f}, {123.5f, 123.5f}};
  for (const auto& c : cases) {
    float v = c.x;
    kernels::gelu_row(&v, 1);
    EXPECT_EQ(v, c.want) << c.x;
  }
  std::vector<float> xs;
  for (float x = -9.99f; x < 9.99f; x += 0.037f) xs.push_back(x);
  std::vector<float> ys = xs;
  kernels::gelu_row(ys.data(), int(ys.size()));
  for (size_t i = 0; i < xs.size(); ++i) {
    const float want = kernels::gelu_reference(xs[i]);
    // input and output both pass through half precision
    EXPECT_NEAR(ys[i], want, 2e-3f * std::max(1.0f, std::abs(want))) << xs[i];
  }
  // Pins the reference function itself to known numbers, since the sweep trusts it. The two agree
  // with gelu(x) - gelu(-x) = x: 0.841192 + 0.158808 = 1.
  EXPECT_NEAR(kernels::gelu_reference(1.0f), 0.841192f, 1e-5f);
  EXPECT_NEAR(kernels::gelu_reference(-1.0f), -0.158808f, 1e-5f);
}

TEST(VectorKernels, LayerNormNormalisesThenScales) {
  const float x[4] = {1, 2, 3, 4};
  const float w[4] = {1, 1, 2, 2};
  const float b[4] = {0, 1, 0, 1};
  float y[4];
  kernels::layer_norm_row(x, y, 4, w, b, 1e-5f);
  // The mean of 1, 2, 3, 4 is 2.5 and the variance (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25, divided
  // by n and not n - 1. The epsilon is added under the root. Each result is then w times the
  // normalised value plus b, so y[3] is 2 * 1.5 * 0.894 + 1, about 3.68.
  const float s = 1.0f / std::sqrt(1.25f + 1e-5f);
  EXPECT_NEAR(y[0], -1.5f * s, 1e-6f);
  EXPECT_NEAR(y[1], -0.5f * s + 1, 1e-6f);
  EXPECT_NEAR(y[2], 2 * 0.5f * s, 1e-6f);
  EXPECT_NEAR(y[3], 2 * 1.5f * s + 1, 1e-6f);
}

}  // namespace
}  // namespace whisper
