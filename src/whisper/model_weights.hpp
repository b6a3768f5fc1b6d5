// The weights of a loaded model: typed views into the mapped model file, or into memory of their own
// for the few tensors that cannot be used where the file has them.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "whisper/kernels/quant.hpp"

namespace whisper {

struct Tensor {
  kernels::WeightType type = kernels::WeightType::F32;
  int64_t ne[4] = {1, 1, 1, 1};  // dimensions, fastest first
  const uint8_t* data = nullptr;
  size_t bytes = 0;

  int64_t cols() const { return ne[0]; }  // weights per row
  int64_t rows() const { return ne[1] * ne[2] * ne[3]; }
  size_t row_bytes() const { return kernels::row_bytes(type, ne[0]); }
  const uint8_t* row(int64_t r) const { return data + size_t(r) * row_bytes(); }
  const float* f32() const {
    assert(reinterpret_cast<uintptr_t>(data) % alignof(float) == 0);  // else read it by rows
    return reinterpret_cast<const float*>(data);
  }
};

struct AttentionWeights {
  Tensor ln_w, ln_b;  // pre-norm
  Tensor q_w, q_b, k_w, v_w, v_b, o_w, o_b;
};

struct EncoderLayer {
  AttentionWeights attn;
  Tensor mlp_ln_w, mlp_ln_b, mlp0_w, mlp0_b, mlp2_w, mlp2_b;
};

struct DecoderLayer {
  AttentionWeights attn;
  AttentionWeights cross;
  Tensor mlp_ln_w, mlp_ln_b, mlp0_w, mlp0_b, mlp2_w, mlp2_b;
};

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

struct ModelWeights {
  // Half-float and block-quantised tensors stay in the read-only mapping of the file (clean page-cache
  // pages, shared with every other reader of the file): the kernels read them with unaligned loads
  // and the file aligns nothing. So do the positional embeddings, added a row at a time. The other
  // single-precision tensors (norms, biases) are read as float arrays, so the ones the file places
  // off a 4-byte boundary are copied into `copies`.
  std::shared_ptr<const uint8_t> mapping;
  size_t mapped_bytes = 0;
  std::unique_ptr<uint8_t, FreeDeleter> copies;
  size_t copied_bytes = 0;
  size_t data_bytes = 0;  // sum of the tensors' sizes
  kernels::WeightType wtype = kernels::WeightType::F16;

  Tensor enc_pos, conv1_w, conv1_b, conv2_w, conv2_b, enc_ln_w, enc_ln_b;
  Tensor dec_pos, tok_emb, dec_ln_w, dec_ln_b;
  std::vector<EncoderLayer> encoder;
  std::vector<DecoderLayer> decoder;
};

}  // namespace whisper
