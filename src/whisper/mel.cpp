#include "whisper/mel.hpp"

namespace whisper {

Mel log_mel_spectrogram(const Model&, std::span<const float>, int) { return {}; }

}  // namespace whisper
