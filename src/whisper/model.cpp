#include "whisper/model.hpp"

namespace whisper {

struct ModelWeights {};

Model::Model() = default;
Model::~Model() = default;

std::expected<std::shared_ptr<const Model>, std::string> Model::load(const std::filesystem::path&) {
  return std::unexpected(std::string("model loading is not available yet"));
}

std::string_view Model::type_name() const {
  switch (hparams_.n_audio_layer) {
    case 4: return "tiny";
    case 6: return "base";
    case 12: return "small";
    case 24: return "medium";
    case 32: return "large";
    default: return "unknown";
  }
}

size_t Model::weight_bytes() const { return 0; }

}  // namespace whisper
