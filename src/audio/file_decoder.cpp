#include "audio/file_decoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

#include "audio/processor.hpp"
#include "audio/resampler.hpp"
#include "common/debug_quote.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace audio {
namespace {

auto& log() {
  static const auto logger = common::logger("app_lib::audio::processor");
  return logger;
}

constexpr int kIoBufferSize = 64 * 1024;

// Containers we open. Anything else is refused at the probe: FFmpeg knows hundreds of formats,
// some of which follow references to other files or addresses.
constexpr const char* kContainers = "wav,aiff,caf,mov,matroska,ogg,aac,flac,mp3";

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void silence_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// A regular file read through FFmpeg's buffered reader; owns the descriptor.
class FileSource {
 public:
  ~FileSource() {
    if (io_) av_freep(&io_->buffer);
    avio_context_free(&io_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the file; nullptr when it cannot be read as a regular file (a FIFO or a device
  // would block or never end).
  static std::unique_ptr<FileSource> open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    auto source = std::unique_ptr<FileSource>(new FileSource(fd));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!buffer) return nullptr;
    source->io_ = avio_alloc_context(buffer, kIoBufferSize, 0, source.get(), &FileSource::read, nullptr,
                                     &FileSource::seek);
    if (!source->io_) {
      av_free(buffer);
      return nullptr;
    }
    return source;
  }

  AVIOContext* io() const { return io_; }

 private:
  explicit FileSource(int fd) : fd_(fd) {}

  static int read(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<FileSource*>(opaque);
    while (true) {
      ssize_t n = ::read(self->fd_, buf, static_cast<size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<FileSource*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(self->fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    off_t at = ::lseek(self->fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
  }

  int fd_ = -1;
  AVIOContext* io_ = nullptr;
};

// Demuxers may ask to open further files (playlists, external references): never.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct FormatCloser {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecFreer {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct PacketFreer {
  void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;

// Probes the container from the content, with the extension as a hint.
common::Result<FormatPtr> open_container(FileSource& source, const std::filesystem::path& path) {
  const std::string extension = path.extension().native();
  std::string hint = "audio";
  if (extension.size() > 1 && common::is_valid_utf8(extension)) hint += extension;

  const AVInputFormat* format = nullptr;
  int score = av_probe_input_buffer2(source.io(), &format, hint.c_str(), nullptr, 0, 0);
  if (score < 0 || !format || !av_match_list(format->name, kContainers, ','))
    return common::fail("Failed to probe audio format");

  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return common::fail("Failed to probe audio format");
  raw->pb = source.io();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = refuse_nested_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kContainers, 0);
  int opened = avformat_open_input(&raw, hint.c_str(), format, &options);
  av_dict_free(&options);
  if (opened < 0) return common::fail("Failed to probe audio format");  // raw is freed on failure
  return FormatPtr(raw);
}

common::Result<CodecPtr> open_decoder(const AVStream& stream) {
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (!codec) return common::fail("Failed to create decoder");
  CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx || avcodec_parameters_to_context(ctx.get(), stream.codecpar) < 0)
    return common::fail("Failed to create decoder");
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return common::fail("Failed to create decoder");
  return ctx;
}

// Channel 0 of one decoded frame, appended to `out` within the sample bound.
common::Status append_frame(const AVCodecContext& ctx, const AVFrame& frame, std::vector<float>& out) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const size_t frames = frame.nb_samples > 0 ? static_cast<size_t>(frame.nb_samples) : 0;
  if (frames == 0 || !frame.data[0]) return {};
  if (frames > kMaxDecodedSamples - out.size())
    return common::fail(fmt::format("Audio file too long: more than {} samples", kMaxDecodedSamples));
  const int channels = frame.ch_layout.nb_channels > 0 ? frame.ch_layout.nb_channels : 1;
  const size_t stride = av_sample_fmt_is_planar(format) ? 1 : static_cast<size_t>(channels);
  append_channel(sample_kind(format, ctx.codec_id, ctx.bits_per_raw_sample), frame.data[0], frames, stride, out);
  return {};
}

enum class Fed { ok, skipped, ended };

// Sends one packet (nullptr: flush) and collects every frame it releases. Malformed data is
// dropped; other decoder errors fail with the decoder's own text.
common::Result<Fed> decode_packet(AVCodecContext& ctx, const AVPacket* packet, AVFrame& frame,
                                  std::vector<float>& out) {
  int sent = avcodec_send_packet(&ctx, packet);
  if (sent == AVERROR_INVALIDDATA) return Fed::skipped;
  if (sent == AVERROR_EOF) return Fed::ended;
  if (sent < 0 && sent != AVERROR(EAGAIN)) return common::fail(av_error_text(sent));
  while (true) {
    int got = avcodec_receive_frame(&ctx, &frame);
    if (got == AVERROR(EAGAIN)) return Fed::ok;
    if (got == AVERROR_EOF) return Fed::ended;
    if (got == AVERROR_INVALIDDATA) return Fed::skipped;
    if (got < 0) return common::fail(av_error_text(got));
    auto appended = append_frame(ctx, frame, out);
    av_frame_unref(&frame);
    SCRIV_TRY_VOID(appended);
  }
}

// Decodes every packet of the chosen track; a read error once the file is exhausted is the
// end of a truncated file.
common::Status decode_track(AVFormatContext& container, int track, AVCodecContext& ctx, std::vector<float>& out) {
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  if (!packet || !frame) return common::fail(av_error_text(AVERROR(ENOMEM)));
  while (true) {
    int read = av_read_frame(&container, packet.get());
    if (read == AVERROR_EOF || (read < 0 && container.pb && avio_feof(container.pb))) break;
    if (read < 0) return common::fail(av_error_text(read));
    if (packet->stream_index != track) {
      av_packet_unref(packet.get());
      continue;
    }
    auto fed = decode_packet(ctx, packet.get(), *frame, out);
    av_packet_unref(packet.get());
    if (!fed) return std::unexpected(std::move(fed.error()));
    if (*fed == Fed::ended) return {};
  }
  SCRIV_TRY(Fed flushed, decode_packet(ctx, nullptr, *frame, out));
  (void)flushed;
  return {};
}

// One call of the windowed-sinc converter over the whole buffer.
common::Result<std::vector<float>> resample_to_16k(const std::vector<float>& samples, int sample_rate) {
  SCRIV_TRY(auto resampler, SincResampler::create(16000.0 / static_cast<double>(sample_rate), 2.0, samples.size(),
                                                  kFileResampling));
  if (resampler.output_frames(samples.size()) > kMaxDecodedSamples)
    return common::fail(fmt::format("Audio file too long: more than {} samples", kMaxDecodedSamples));
  return resampler.process(samples);
}

}  // namespace

constexpr int kMinSampleRate = 1000;

SampleKind sample_kind(int sample_format, int codec_id, int bits_per_raw_sample) {
  // PCM decoders re-centre unsigned samples and widen signed 8-bit ones; undo that here.
  switch (static_cast<AVCodecID>(codec_id)) {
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
  switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(sample_format))) {
    case AV_SAMPLE_FMT_U8: return SampleKind::U8;
    case AV_SAMPLE_FMT_S16: return SampleKind::S16;
    case AV_SAMPLE_FMT_S32: return bits_per_raw_sample == 24 ? SampleKind::S24 : SampleKind::S32;
    case AV_SAMPLE_FMT_S64: return SampleKind::S64;
    case AV_SAMPLE_FMT_DBL: return SampleKind::F64;
    default: return SampleKind::F32;
  }
}

void append_channel(SampleKind kind, const uint8_t* data, size_t frames, size_t stride, std::vector<float>& out) {
  const size_t start = out.size();
  out.resize(start + frames);
  float* dest = out.data() + start;
  auto each = [&]<class T>(T, auto convert) {
    const auto* samples = reinterpret_cast<const T*>(data);
    for (size_t i = 0; i < frames; ++i) dest[i] = convert(samples[i * stride]);
  };
  // Integers go to float first and are then scaled in single precision. Unsigned samples keep
  // their offset: they land in 0..1.
  switch (kind) {
    case SampleKind::U8: return each(uint8_t{}, [](uint8_t s) { return static_cast<float>(s) / 255.0f; });
    case SampleKind::S8:
      return each(uint8_t{}, [](uint8_t s) { return static_cast<float>(int{s} - 128) / 127.0f; });
    case SampleKind::U16:
      return each(int16_t{}, [](int16_t s) { return static_cast<float>(int32_t{s} + 32768) / 65535.0f; });
    case SampleKind::S16: return each(int16_t{}, [](int16_t s) { return static_cast<float>(s) / 32767.0f; });
    case SampleKind::U24:
      return each(int32_t{}, [](int32_t s) { return static_cast<float>((s >> 8) + 0x800000) / 16777215.0f; });
    case SampleKind::S24:
      return each(int32_t{}, [](int32_t s) { return static_cast<float>(s >> 8) / 8388607.0f; });
    case SampleKind::U32:
      return each(int32_t{}, [](int32_t s) {
        return static_cast<float>(static_cast<uint32_t>(s) ^ 0x80000000u) * 0x1p-32f;
      });
    case SampleKind::S32: return each(int32_t{}, [](int32_t s) { return static_cast<float>(s) * 0x1p-31f; });
    case SampleKind::S64: return each(int64_t{}, [](int64_t s) { return static_cast<float>(s) * 0x1p-63f; });
    case SampleKind::F32: return each(float{}, [](float s) { return s; });
    case SampleKind::F64: return each(double{}, [](double s) { return static_cast<float>(s); });
  }
}

common::Result<std::vector<float>> load_audio_file(const std::filesystem::path& path) {
  silence_ffmpeg();
  log()->info("Loading audio file for Parakeet: {}", common::debug_quote(path));

  auto source = FileSource::open(path);
  if (!source) return common::fail("Failed to open audio file");
  SCRIV_TRY(FormatPtr container, open_container(*source, path));

  int track = -1;
  for (unsigned i = 0; i < container->nb_streams; ++i) {
    const AVCodecParameters* par = container->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      track = static_cast<int>(i);
      break;
    }
  }
  if (track < 0) return common::fail("No audio track found");
  SCRIV_TRY(CodecPtr decoder, open_decoder(*container->streams[track]));
  // Converting to 16 kHz multiplies the sample count by 16000 / rate: a tiny file that claims
  // 1 Hz would become gigabytes. No recording has a rate that low.
  const auto plausible_rate = [](int rate) -> common::Status {
    if (rate > 0 && rate < kMinSampleRate)
      return common::fail(fmt::format("Unsupported sample rate: {}Hz (at least {}Hz is needed)", rate, kMinSampleRate));
    return {};
  };
  SCRIV_TRY_VOID(plausible_rate(decoder->sample_rate));

  std::vector<float> samples;
  SCRIV_TRY_VOID(decode_track(*container, track, *decoder, samples));
  // The decoder's rate: it can differ from what the container states (AAC with SBR doubles it).
  SCRIV_TRY_VOID(plausible_rate(decoder->sample_rate));
  const int sample_rate = decoder->sample_rate > 0 ? decoder->sample_rate : 44100;
  log()->info("Loaded {} audio samples at {}Hz", samples.size(), sample_rate);
  if (sample_rate == 16000) return samples;

  log()->info("Resampling from {}Hz to 16kHz", sample_rate);
  return resample_to_16k(samples, sample_rate);
}

common::Result<std::string> transcribe_audio(AudioProcessor& processor, const std::filesystem::path& path) {
  if (!processor.is_model_loaded()) return common::fail("Whisper model not loaded");
  log()->info("Starting transcription of: {}", common::debug_quote(path));
  SCRIV_TRY(std::vector<float> samples, load_audio_file(path));

  float peak = 0.0f;
  for (float s : samples)
    if (std::abs(s) > peak) peak = std::abs(s);  // a NaN never compares greater
  if (peak > 0.0f) {
    log()->info("Normalizing audio: max amplitude = {:.4f}", peak);
    for (float& s : samples) s /= peak;
  }
  return processor.transcribe_audio_internal(samples);
}

}  // namespace audio
