// The decoder module: FFmpeg probes and decodes the file; the program converts the rate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

#include <fmt/format.h>

#include "audio/ffmpeg/decode_entry.h"
#include "audio/ffmpeg/sample_kind.hpp"
#include "common/result.hpp"

namespace audio {
namespace {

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
  static std::unique_ptr<FileSource> open(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
common::Result<FormatPtr> open_container(FileSource& source, const char* extension) {
  const std::string hint = std::string("audio") + extension;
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

// "4 h 38 min", "12 min 5 s", "40 s".
std::string duration_text(double seconds) {
  const auto total = static_cast<uint64_t>(seconds);
  const uint64_t h = total / 3600, min = total / 60 % 60, s = total % 60;
  if (h > 0) return min > 0 ? fmt::format("{} h {} min", h, min) : fmt::format("{} h", h);
  if (min > 0) return s > 0 ? fmt::format("{} min {} s", min, s) : fmt::format("{} min", min);
  return fmt::format("{} s", s);
}

std::string too_long(double seconds, unsigned max_seconds, bool at_least) {
  // Past the bound by less than the text's precision still reads as more than it.
  const std::string length = duration_text(seconds), bound = duration_text(max_seconds);
  return fmt::format("Audio file too long: {}{} of audio, at most {} can be transcribed",
                     at_least || length == bound ? "more than " : "", length, bound);
}

// Channel 0 of the decoded frames, handed to the sink within the duration bound.
class Output {
 public:
  Output(ScrivletSampleSink& sink, unsigned max_seconds) : sink_(sink), max_seconds_(max_seconds) {}

  common::Status append_frame(const AVCodecContext& ctx, const AVFrame& frame) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const size_t frames = frame.nb_samples > 0 ? static_cast<size_t>(frame.nb_samples) : 0;
    if (frames == 0 || !frame.data[0]) return {};
    // The file's own statement of its length may be missing or false: the decoded frames count,
    // in whole samples at each rate so that exactly the bound is not taken for more.
    const int rate = frame.sample_rate > 0 ? frame.sample_rate : ctx.sample_rate > 0 ? ctx.sample_rate : 44100;
    if (rate != rate_) {
      seconds_before_ += rate_ > 0 ? static_cast<double>(frames_at_rate_) / rate_ : 0.0;
      frames_at_rate_ = 0;
      rate_ = rate;
    }
    frames_at_rate_ += frames;
    if (max_seconds_ > 0 && exceeds_bound()) return common::fail(too_long(max_seconds_, max_seconds_, true));
    float* dest = sink_.extend(sink_.context, frames, rate);
    if (!dest) return common::fail(av_error_text(AVERROR(ENOMEM)));
    const int channels = frame.ch_layout.nb_channels > 0 ? frame.ch_layout.nb_channels : 1;
    const size_t stride = av_sample_fmt_is_planar(format) ? 1 : static_cast<size_t>(channels);
    convert_channel(sample_kind(format, ctx.codec_id, ctx.bits_per_raw_sample), frame.data[0], frames, stride, dest);
    return {};
  }

 private:
  bool exceeds_bound() const {
    if (seconds_before_ == 0) return frames_at_rate_ > uint64_t{max_seconds_} * static_cast<uint64_t>(rate_);
    return seconds_before_ + static_cast<double>(frames_at_rate_) / rate_ > max_seconds_;
  }

  ScrivletSampleSink& sink_;
  const unsigned max_seconds_;
  double seconds_before_ = 0;   // decoded at earlier rates
  int rate_ = 0;
  uint64_t frames_at_rate_ = 0;
};

enum class Fed { ok, skipped, ended };

// Sends one packet (nullptr: flush) and collects every frame it releases. Malformed data is
// dropped; other decoder errors fail with the decoder's own text.
common::Result<Fed> decode_packet(AVCodecContext& ctx, const AVPacket* packet, AVFrame& frame, Output& out) {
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
    auto appended = out.append_frame(ctx, frame);
    av_frame_unref(&frame);
    SCRIV_TRY_VOID(appended);
  }
}

// Decodes every packet of the chosen track; a read error once the file is exhausted is the
// end of a truncated file.
common::Status decode_track(AVFormatContext& container, int track, AVCodecContext& ctx, Output& out) {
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

// The decoder's sample rate once the file is decoded.
common::Result<int> decode_file(const ScrivletDecodeRequest& request, ScrivletSampleSink& sink) {
  silence_ffmpeg();
  auto source = FileSource::open(request.path);
  if (!source) return common::fail("Failed to open audio file");
  SCRIV_TRY(FormatPtr container, open_container(*source, request.extension));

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
  const auto plausible_rate = [&](int rate) -> common::Status {
    if (rate > 0 && rate < request.min_sample_rate)
      return common::fail(
          fmt::format("Unsupported sample rate: {}Hz (at least {}Hz is needed)", rate, request.min_sample_rate));
    return {};
  };
  SCRIV_TRY_VOID(plausible_rate(decoder->sample_rate));
  // A few megabytes of compressed silence can be hours of audio: refuse what the file says is
  // too long before decoding any of it.
  if (request.max_seconds > 0) {
    const AVStream& stream = *container->streams[track];
    double stated = -1;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
      stated = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    else if (container->duration != AV_NOPTS_VALUE && container->duration > 0)
      stated = static_cast<double>(container->duration) / AV_TIME_BASE;
    if (stated > request.max_seconds) return common::fail(too_long(stated, request.max_seconds, false));
  }

  Output out(sink, request.max_seconds);
  SCRIV_TRY_VOID(decode_track(*container, track, *decoder, out));
  // The decoder's rate: it can differ from what the container states (AAC with SBR doubles it).
  SCRIV_TRY_VOID(plausible_rate(decoder->sample_rate));
  return decoder->sample_rate > 0 ? decoder->sample_rate : 0;
}

void copy_error(const std::string& text, char* error, size_t error_size) {
  if (error_size == 0) return;
  const size_t n = std::min(text.size(), error_size - 1);
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
}

}  // namespace
}  // namespace audio

extern "C" __attribute__((visibility("default"))) int scrivlet_decode_audio_file_v3(
    const ScrivletDecodeRequest* request, ScrivletSampleSink* sink, int* sample_rate, char* error,
    size_t error_size) {
  static_assert(std::is_same_v<decltype(&scrivlet_decode_audio_file_v3), ScrivletDecodeAudioFile>);
  try {
    auto decoded = audio::decode_file(*request, *sink);
    if (decoded) {
      *sample_rate = *decoded;
      return 1;
    }
    audio::copy_error(decoded.error(), error, error_size);
  } catch (const std::bad_alloc&) {
    audio::copy_error(audio::av_error_text(AVERROR(ENOMEM)), error, error_size);
  }
  return 0;
}
