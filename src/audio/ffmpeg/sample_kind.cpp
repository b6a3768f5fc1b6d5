/*
 * Maps a decoder's output to a stored sample kind, then scales one channel to float by that kind.
 * The two steps depend on each other: the kind fixes both the integer type read from the buffer
 * and the offset and divisor applied. Signed and float kinds stay centred on zero.
 */
#include "audio/ffmpeg/sample_kind.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/samplefmt.h>
}

namespace audio {

SampleKind sample_kind(int sample_format, int codec_id, int bits_per_raw_sample) {
  // PCM decoders re-centre unsigned samples and widen signed 8-bit ones; undo that here.
  switch (static_cast<AVCodecID>(codec_id)) {
    // Tested before the buffer format, which cannot reveal these codecs' own kinds: signed 8-bit
    // arrives here as U8.
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_S8_PLANAR: return SampleKind::S8;
    case AV_CODEC_ID_PCM_U16LE:
    case AV_CODEC_ID_PCM_U16BE: return SampleKind::U16;
    case AV_CODEC_ID_PCM_U24LE:
    case AV_CODEC_ID_PCM_U24BE: return SampleKind::U24;
    case AV_CODEC_ID_PCM_U32LE:
    case AV_CODEC_ID_PCM_U32BE: return SampleKind::U32;
    default: break;
  }
  // Reducing planar formats to their packed twin lets one case serve both layouts.
  switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(sample_format))) {
    case AV_SAMPLE_FMT_U8: return SampleKind::U8;
    case AV_SAMPLE_FMT_S16: return SampleKind::S16;
    case AV_SAMPLE_FMT_S32: return bits_per_raw_sample == 24 ? SampleKind::S24 : SampleKind::S32;
    case AV_SAMPLE_FMT_S64: return SampleKind::S64;
    case AV_SAMPLE_FMT_DBL: return SampleKind::F64;
    default: return SampleKind::F32;
  }
}

void convert_channel(SampleKind kind, const uint8_t* data, size_t frames, size_t stride, float* out) {
  // The first argument only selects T. With stride 2, samples 0, 2, 4 are read.
  auto each = [&]<class T>(T, auto convert) {
    const auto* samples = reinterpret_cast<const T*>(data);
    for (size_t i = 0; i < frames; ++i) out[i] = convert(samples[i * stride]);
  };
  // Integers go to float first and are then scaled in single precision. Unsigned samples keep
  // their offset: they land in 0..1.
  switch (kind) {
    case SampleKind::U8: return each(uint8_t{}, [](uint8_t s) { return static_cast<float>(s) / 255.0f; });
    case SampleKind::S8:
      // Byte 128 gives 0 and 255 gives 1, while 0 gives -128/127, slightly below -1.
      return each(uint8_t{}, [](uint8_t s) { return static_cast<float>(int{s} - 128) / 127.0f; });
    case SampleKind::U16:
      return each(int16_t{}, [](int16_t s) { return static_cast<float>(int32_t{s} + 32768) / 65535.0f; });
    case SampleKind::S16: return each(int16_t{}, [](int16_t s) { return static_cast<float>(s) / 32767.0f; });
    case SampleKind::U24:
      // The value sits in the upper 24 bits. After the shift, -8388608 maps to 0 and 8388607 to
      // 16777215, which a float still holds exactly.
      return each(int32_t{}, [](int32_t s) { return static_cast<float>((s >> 8) + 0x800000) / 16777215.0f; });
    case SampleKind::S24:
      return each(int32_t{}, [](int32_t s) { return static_cast<float>(s >> 8) / 8388607.0f; });
    case SampleKind::U32:
      return each(int32_t{}, [](int32_t s) {
        // Flipping the top bit adds the offset without signed overflow: 0 becomes 0x80000000,
        // giving 0.5.
        return static_cast<float>(static_cast<uint32_t>(s) ^ 0x80000000u) * 0x1p-32f;
      });
    case SampleKind::S32: return each(int32_t{}, [](int32_t s) { return static_cast<float>(s) * 0x1p-31f; });
    case SampleKind::S64: return each(int64_t{}, [](int64_t s) { return static_cast<float>(s) * 0x1p-63f; });
    // Float input is passed on unclamped, so values beyond ±1 survive.
    case SampleKind::F32: return each(float{}, [](float s) { return s; });
    case SampleKind::F64: return each(double{}, [](double s) { return static_cast<float>(s); });
  }
}

}  // namespace audio
