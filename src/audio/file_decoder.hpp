// Audio files to 16 kHz mono samples (the decoder module probes and decodes them with FFmpeg),
// and their transcription with the speech engine.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/resampler.hpp"
#include "common/result.hpp"

namespace audio {

class AudioProcessor;

// Lower rates are refused: converting them to 16 kHz multiplies the sample count by 16000 / rate.
inline constexpr int kMinSampleRate = 1000;

// The longest file that is decoded and transcribed, at any rate: two hours of meeting. Samples
// are converted to 16 kHz as they are decoded, so at most these two hours at 16 kHz are kept.
inline constexpr unsigned kMaxFileSeconds = 2 * 3600;

// The converter of the file path: a long filter, linear interpolation between its oversampled points.
inline constexpr SincParams kFileResampling{.sinc_len = 256,
                                            .f_cutoff = 0.95,
                                            .oversampling_factor = 256,
                                            .interpolation = SincInterpolation::Linear,
                                            .window = SincWindow::BlackmanHarris2};

// Decodes the first audio track of a file, keeps its channel 0 as floats and converts it to
// 16 kHz as it goes. Past loading the decoder module on first use, touches no shared state.
common::Result<std::vector<float>> load_audio_file(const std::filesystem::path& path);

// Decodes the file and transcribes it with the loaded model; the caller holds the engine's lock.
common::Result<std::string> transcribe_audio(AudioProcessor& processor, const std::filesystem::path& path);

}  // namespace audio
