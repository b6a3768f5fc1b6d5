// Whisper ggml model files: header, mel filters, vocabulary and weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace whisper {

struct HParams {
  int32_t n_vocab = 0, n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0, n_audio_layer = 0,
          n_text_ctx = 0, n_text_state = 0, n_text_head = 0, n_text_layer = 0, n_mels = 0, ftype = 0;
};

// Token texts stored end to end: a std::string per token would cost ~1.6 MB for 51,865 tokens,
// mostly in string headers, for as long as a model stays loaded.
class TokenTexts {
 public:
  void push_back(std::string_view text) {
    bytes_.append(text);
    ends_.push_back(uint32_t(bytes_.size()));
  }
  void reserve(size_t tokens) { ends_.reserve(tokens); }
  void shrink_to_fit() { bytes_.shrink_to_fit(); }
  size_t size() const { return ends_.size(); }
  size_t bytes() const { return bytes_.size(); }
  std::string_view operator[](size_t id) const {
    const uint32_t begin = id == 0 ? 0 : ends_[id - 1];
    return std::string_view(bytes_).substr(begin, ends_[id] - begin);
  }

 private:
  std::string bytes_;
  std::vector<uint32_t> ends_;  // where each token's text ends in bytes_
};

struct Vocab {
  TokenTexts id_to_token;  // token id -> its bytes; special ids get names like "[_SOT_]"
  int32_t n_vocab = 0;
  int32_t token_eot = 50256, token_sot = 50257, token_translate = 50357, token_transcribe = 50358,
          token_solm = 50359, token_prev = 50360, token_nosp = 50361, token_not = 50362,
          token_beg = 50363;  // derived from n_vocab on load
  bool is_multilingual() const { return n_vocab >= 51865; }
  int num_languages() const { return n_vocab - 51765 - (is_multilingual() ? 1 : 0); }
};

class Tensor;  // defined in tensor.hpp
struct ModelWeights;

class Model {
 public:
  // Maps the file and validates all of it (every header field checked against the file; corrupt
  // input -> error text, never a crash or a huge allocation). The weights are used in place in the
  // mapping, which the model keeps: a load costs about the header and the vocabulary. Only regular
  // files are accepted.
  static std::expected<std::shared_ptr<const Model>, std::string> load(
      const std::filesystem::path& path);

  const HParams& hparams() const { return hparams_; }
  const Vocab& vocab() const { return vocab_; }
  std::string_view type_name() const;  // "tiny", "base", "small", "medium", "large" (by n_audio_layer)
  size_t weight_bytes() const;

  // Mel filter bank [n_mel][n_fft] as stored in the file.
  int filter_n_mel() const { return filter_n_mel_; }
  int filter_n_fft() const { return filter_n_fft_; }
  const std::vector<float>& filters() const { return filters_; }

  const ModelWeights& weights() const { return *weights_; }

  Model();
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

 private:
  friend class ModelLoader;
  HParams hparams_;
  Vocab vocab_;
  int filter_n_mel_ = 0, filter_n_fft_ = 0;
  std::vector<float> filters_;
  std::unique_ptr<ModelWeights> weights_;
};

}  // namespace whisper
