#include "whisper/compute.hpp"

namespace whisper {

struct ComputeBuffers {};

Compute::Compute(std::shared_ptr<const Model> model)
    : model_(std::move(model)), buf_(std::make_unique<ComputeBuffers>()) {}
Compute::~Compute() = default;

std::expected<void, std::string> Compute::encode(const Mel&, int, int) {
  return std::unexpected(std::string("encoder is not available yet"));
}

std::expected<std::span<const float>, std::string> Compute::decode(std::span<const int32_t>, int,
                                                                   int) {
  return std::unexpected(std::string("decoder is not available yet"));
}

}  // namespace whisper
