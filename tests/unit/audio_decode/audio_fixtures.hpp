#pragma once
// Audio files made by the tests: WAV written byte by byte, other containers through sox or
// FFmpeg's own encoders, and the shared speech clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "../whisper/test_model_fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace audio_fixtures {

namespace fs = std::filesystem;

// WAV format tags.
inline constexpr uint16_t kPcm = 1;
inline constexpr uint16_t kIeeeFloat = 3;

inline void put_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A canonical WAV file around `data` (interleaved samples already in the stored format).
// `declared_data_size` lets a test claim more data than the file holds.
inline std::string wav_bytes(uint16_t format_tag, uint16_t bits, uint32_t rate, uint16_t channels,
                             const std::string& data, int64_t declared_data_size = -1) {
  const uint32_t size = declared_data_size < 0 ? static_cast<uint32_t>(data.size())
                                               : static_cast<uint32_t>(declared_data_size);
  const uint16_t block = static_cast<uint16_t>(channels * bits / 8);
  std::string out = "RIFF";
  put_le(out, 36 + size, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, format_tag, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  put_le(out, uint64_t{rate} * block, 4);
  put_le(out, block, 2);
  put_le(out, bits, 2);
  out += "data";
  put_le(out, size, 4);
  return out + data;
}

// Interleaved 16-bit samples, stored little-endian.
inline std::string s16_data(const std::vector<int16_t>& samples) {
  std::string out;
  for (int16_t s : samples) put_le(out, static_cast<uint16_t>(s), 2);
  return out;
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A sine of `seconds` at `rate`, `channels` interleaved; channel c has amplitude amp / (c + 1).
inline std::vector<float> sine(double freq, uint32_t rate, int channels, double seconds, float amp = 0.5f) {
  const auto frames = static_cast<size_t>(seconds * rate);
  std::vector<float> out;
  out.reserve(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      out.push_back(amp / static_cast<float>(c + 1) *
                    static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate)));
  return out;
}

inline std::vector<int16_t> to_s16(const std::vector<float>& samples) {
  std::vector<int16_t> out;
  for (float s : samples) out.push_back(static_cast<int16_t>(std::lround(s * 32767.0f)));
  return out;
}

// A mono 16-bit FLAC file of `samples` zeros at `rate` (up to 1,048,575 Hz), written frame by
// frame as constant subframes: hours of audio in a few hundred kilobytes, made and decoded in
// moments. `state_length`: whether the header gives the sample count (else it says "unknown").
inline std::string silent_flac(uint32_t rate, uint64_t samples, bool state_length = true) {
  constexpr uint32_t kBlock = 4096;
  std::string out = "fLaC";
  auto put_be = [](std::string& to, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) to.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  out.push_back(static_cast<char>(0x80));  // the last metadata block: STREAMINFO, 34 bytes
  put_be(out, 34, 3);
  put_be(out, kBlock, 2);
  put_be(out, kBlock, 2);
  put_be(out, 0, 6);  // frame sizes unknown
  // rate (20 bits), channels - 1 (3), bits - 1 (5), sample count (36), then the MD5 (unknown).
  const uint64_t count = state_length ? samples : 0;
  put_be(out, (uint64_t{rate} << 44) | (uint64_t{15} << 36) | count, 8);
  out.append(16, '\0');
  auto crc8 = [](const std::string& bytes) {
    uint8_t crc = 0;
    for (unsigned char b : bytes) {
      crc ^= b;
      for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
  };
  auto crc16 = [](const std::string& bytes) {
    uint16_t crc = 0;
    for (unsigned char b : bytes) {
      crc ^= static_cast<uint16_t>(b << 8);
      for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
  };
  for (uint64_t frame = 0, done = 0; done < samples; ++frame) {
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(kBlock, samples - done));
    std::string f = "\xFF\xF8";
    // Block size: 4096 (code 12), or given at the end of the header (code 7); the rate is the
    // header's; mono; 16 bits.
    f.push_back(static_cast<char>((size == kBlock ? 0xC0 : 0x70) | 0x00));
    f.push_back(static_cast<char>(0x08));
    // The frame number, coded like UTF-8.
    if (frame < 0x80) {
      f.push_back(static_cast<char>(frame));
    } else {
      int extra = frame < 0x800 ? 1 : frame < 0x10000 ? 2 : frame < 0x200000 ? 3 : 4;
      f.push_back(static_cast<char>(((0xFF00 >> (extra + 1)) & 0xFF) | (frame >> (6 * extra))));
      for (int i = extra - 1; i >= 0; --i) f.push_back(static_cast<char>(0x80 | ((frame >> (6 * i)) & 0x3F)));
    }
    if (size != kBlock) put_be(f, size - 1, 2);
    f.push_back(static_cast<char>(crc8(f)));
    f.append(3, '\0');  // a CONSTANT subframe, no wasted bits; the value 0
    put_be(f, crc16(f), 2);
    out += f;
    done += size;
  }
  return out;
}

inline bool have_sox() { return std::system("sox --version >/dev/null 2>&1") == 0; }

// Converts a file with sox (`options` go before the output name); false on failure.
inline bool sox_convert(const fs::path& from, const std::string& options, const fs::path& to) {
  std::string cmd = "sox '" + from.native() + "' " + options + " '" + to.native() + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// Encodes interleaved float samples with one of FFmpeg's encoders into a container; an empty
// text on success, else what failed.
inline std::string encode_with_ffmpeg(const fs::path& path, const char* container, const char* encoder_name,
                                      int rate, int channels, const std::vector<float>& interleaved) {
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name);
  if (!codec) return std::string("no encoder ") + encoder_name;
  AVFormatContext* fmt = nullptr;
  if (avformat_alloc_output_context2(&fmt, nullptr, container, path.c_str()) < 0) return "no container";
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = rate;
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&ctx->ch_layout, channels);
  ctx->bit_rate = 128000;
  if (fmt->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  std::string error;
  AVStream* stream = avformat_new_stream(fmt, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&](AVFrame* in) {
    if (avcodec_send_frame(ctx, in) < 0) return false;
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      av_packet_rescale_ts(pkt, ctx->time_base, stream->time_base);
      pkt->stream_index = 0;
      if (av_interleaved_write_frame(fmt, pkt) < 0) return false;
    }
    return true;
  };
  if (avcodec_open2(ctx, codec, nullptr) < 0 || avcodec_parameters_from_context(stream->codecpar, ctx) < 0 ||
      avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(fmt, nullptr) < 0) {
    error = "encoder setup failed";
  } else {
    stream->time_base = stream->time_base.num ? stream->time_base : AVRational{1, rate};
    const int frame_size = ctx->frame_size > 0 ? ctx->frame_size : 1024;
    const size_t total = interleaved.size() / channels;
    for (size_t at = 0; at < total && error.empty(); at += frame_size) {
      const int n = static_cast<int>(std::min<size_t>(frame_size, total - at));
      frame->nb_samples = n;
      frame->format = ctx->sample_fmt;
      frame->sample_rate = rate;
      av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
      av_frame_get_buffer(frame, 0);
      for (int c = 0; c < channels; ++c) {
        auto* plane = reinterpret_cast<float*>(frame->data[c]);
        for (int i = 0; i < n; ++i) plane[i] = interleaved[(at + i) * channels + c];
      }
      frame->pts = static_cast<int64_t>(at);
      if (!drain(frame)) error = "encoding failed";
      av_frame_unref(frame);
    }
    if (error.empty() && (!drain(nullptr) || av_write_trailer(fmt) < 0)) error = "finishing failed";
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  if (fmt->pb) avio_closep(&fmt->pb);
  avformat_free_context(fmt);
  return error;
}

// The shared speech clip (16 kHz mono 16-bit).
inline fs::path speech_clip() { return whisper::testing::fixtures_dir() / "audio" / "jfk.wav"; }

}  // namespace audio_fixtures
