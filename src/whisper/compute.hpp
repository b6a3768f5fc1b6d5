// Encoder and decoder passes of one model, with their scratch buffers and key/value caches.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "whisper/mel.hpp"
#include "whisper/model.hpp"

namespace whisper {

struct ComputeBuffers;

// Per-state scratch buffers and key/value caches for one model. One caller at a time; `threads` is the
// whole number of threads a call uses (the caller's included), kept in a pool between calls. The
// buffers and the pool's threads come with first use or warm_up(); release() gives them back.
class Compute {
 public:
  explicit Compute(std::shared_ptr<const Model> model);
  ~Compute();
  Compute(const Compute&) = delete;
  Compute& operator=(const Compute&) = delete;

  // Encodes the 30 s window of `mel` starting at frame `seek` (zero-padded past the end) and fills the
  // cross-attention keys/values. Error text on failure.
  std::expected<void, std::string> encode(const Mel& mel, int seek, int threads);

  // Runs the decoder on `tokens` placed after `n_past` cached positions (n_past = 0 clears the
  // self-attention cache); returns the logits of the tokens at `rows` (indices into `tokens`, n_vocab
  // floats each, in that order), by default of the last token only; valid until the next call. Error
  // when n_past + tokens exceeds n_text_ctx or a row is out of range.
  std::expected<std::span<const float>, std::string> decode(std::span<const int32_t> tokens,
                                                           int n_past, int threads,
                                                           std::span<const int> rows = {});

  // Sizes every scratch buffer and cache a window's passes use and writes each page once, in
  // parallel, so that the next encode and decode fault nothing in. Error text when memory runs out.
  std::expected<void, std::string> warm_up(int threads);
  // Gives the scratch buffers and caches back to the system (the next call grows them afresh,
  // zero-filled) and ends the pool's threads; the next decode needs an encode first.
  void release();

  const Model& model() const { return *model_; }

 private:
  std::shared_ptr<const Model> model_;
  std::unique_ptr<ComputeBuffers> buf_;
};

}  // namespace whisper
