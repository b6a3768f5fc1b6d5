// Models of every weight type, written from the same random draws, must give nearly the logits of
// the single-precision one: this covers the types no shipped file has (f32, q4_1, q5_1).
#include <unistd.h>

#include "test_model_fixtures.hpp"
#include "whisper/compute.hpp"
#include "tests/support/whisper/model_writer.hpp"

namespace whisper {
namespace {

using kernels::WeightType;
using namespace whisper::testing;

std::vector<float> logits_for(WeightType type, const std::vector<float>& samples, const std::vector<int32_t>& prompt) {
  test_files::RandomModelShape shape;
  shape.n_state = 64;
  shape.n_head = 2;
  shape.n_audio_layer = shape.n_text_layer = 2;
  shape.wtype = type;
  shape.seed = 42;
  const auto path = std::filesystem::temp_directory_path() /
                    ("whisper-types-" + std::string(kernels::type_name(type)) + "-" + std::to_string(getpid()) + ".bin");
  EXPECT_TRUE(test_files::write_random_model(path, shape));
  auto model = Model::load(path);
  std::filesystem::remove(path);
  EXPECT_TRUE(model) << model.error();
  if (!model) return {};
  Compute compute(*model);
  EXPECT_TRUE(compute.encode(log_mel_spectrogram(**model, samples, 2), 0, 2));
  auto logits = compute.decode(prompt, 0, 2);
  EXPECT_TRUE(logits);
  return logits ? std::vector<float>(logits->begin(), logits->end()) : std::vector<float>{};
}

TEST(ComputeTypes, EveryWeightTypeTracksSinglePrecision) {
  std::vector<float> samples(16000 * 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.4f * std::sin(0.05f * float(i)) * std::sin(0.0003f * float(i));
  // A one-token prompt takes the row-by-row products; ten tokens take the batched ones.
  for (const std::vector<int32_t>& prompt : {std::vector<int32_t>{50258},
                                             std::vector<int32_t>{50258, 50259, 50359, 1, 2, 3, 4, 5, 6, 7}}) {
    SCOPED_TRACE(prompt.size());
    const auto reference = logits_for(WeightType::F32, samples, prompt);
    ASSERT_EQ(reference.size(), 51865u);
    struct Case { WeightType type; double max, mean; };
    // Bounds about twice the differences seen; each bit fewer roughly doubles them.
    const Case cases[] = {{WeightType::F16, 3e-3, 5e-4},  {WeightType::Q8_0, 0.05, 0.008}, {WeightType::Q5_1, 0.35, 0.06},
                          {WeightType::Q5_0, 0.35, 0.06}, {WeightType::Q4_1, 0.7, 0.12},   {WeightType::Q4_0, 0.7, 0.12}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kernels::type_name(c.type)));
      const auto got = logits_for(c.type, samples, prompt);
      ASSERT_EQ(got.size(), reference.size());
      const Diff d = compare(got.data(), reference.data(), got.size());
      EXPECT_LT(d.max, c.max);
      EXPECT_LT(d.mean, c.mean);
      EXPECT_GT(d.max, 0.0);  // really a different file
    }
  }
}

}  // namespace
}  // namespace whisper
