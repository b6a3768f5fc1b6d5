// Audio files to 16 kHz mono samples (FFmpeg does the probing and decoding), and their
// transcription with the speech engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "audio/resampler.hpp"
#include "common/result.hpp"

namespace audio {

class AudioProcessor;

// The most samples one file may decode to, before and after conversion (1 GiB of floats).
inline constexpr size_t kMaxDecodedSamples = size_t{1} << 28;

// The converter of the file path: a long filter, linear interpolation between its oversampled points.
inline constexpr SincParams kFileResampling{.sinc_len = 256,
                                            .f_cutoff = 0.95,
                                            .oversampling_factor = 256,
                                            .interpolation = SincInterpolation::Linear,
                                            .window = SincWindow::BlackmanHarris2};

// Decodes the first audio track of a file, keeps its channel 0 as floats and converts it to
// 16 kHz. Touches no shared state.
common::Result<std::vector<float>> load_audio_file(const std::filesystem::path& path);

// Decodes the file and transcribes it with the loaded model; the caller holds the engine's lock.
common::Result<std::string> transcribe_audio(AudioProcessor& processor, const std::filesystem::path& path);

// How a decoded sample becomes a float: the stored sample kind, which for PCM codecs that the
// decoder widens or re-centres is the codec's own kind rather than the buffer's.
enum class SampleKind { U8, U16, U24, U32, S8, S16, S24, S32, S64, F32, F64 };

// The kind of the samples a decoder of FFmpeg codec `codec_id` hands out in FFmpeg sample format
// `sample_format` (packed or planar); `bits_per_raw_sample` tells 24-bit audio carried in 32-bit
// buffers apart.
SampleKind sample_kind(int sample_format, int codec_id, int bits_per_raw_sample);

// Converts `frames` samples of one channel, each `stride` samples after the previous one
// (1 for a plane, the channel count for interleaved data), and appends them to `out`.
void append_channel(SampleKind kind, const uint8_t* data, size_t frames, size_t stride, std::vector<float>& out);

}  // namespace audio
