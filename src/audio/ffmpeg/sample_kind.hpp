// How decoded samples of any stored format become floats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace audio {

// How a decoded sample becomes a float: the stored sample kind, which for PCM codecs that the
// decoder widens or re-centres is the codec's own kind rather than the buffer's.
enum class SampleKind { U8, U16, U24, U32, S8, S16, S24, S32, S64, F32, F64 };

// The kind of the samples a decoder of FFmpeg codec `codec_id` hands out in FFmpeg sample format
// `sample_format` (packed or planar); `bits_per_raw_sample` tells 24-bit audio carried in 32-bit
// buffers apart.
SampleKind sample_kind(int sample_format, int codec_id, int bits_per_raw_sample);

// Converts `frames` samples of one channel, each `stride` samples after the previous one
// (1 for a plane, the channel count for interleaved data), into `out[0..frames)`.
void convert_channel(SampleKind kind, const uint8_t* data, size_t frames, size_t stride, float* out);

}  // namespace audio
