#include "host/pulse/pulse_audio_input.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <mutex>

namespace host::pulse {
namespace {

// A threaded main loop with a connected context; every call below locks the loop.
class Connection {
 public:
  static std::shared_ptr<Connection> open() {
    auto c = std::shared_ptr<Connection>(new Connection());
    if (!c->loop_ || !c->context_) return nullptr;
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    if (pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
    c->started_ = true;
    Guard g(*c);
    for (;;) {
      auto state = pa_context_get_state(c->context_);
      if (state == PA_CONTEXT_READY) return c;
      if (!PA_CONTEXT_IS_GOOD(state)) return nullptr;
      pa_threaded_mainloop_wait(c->loop_);
    }
  }

  ~Connection() {
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  struct Guard {
    explicit Guard(Connection& c) : c(c) { pa_threaded_mainloop_lock(c.loop_); }
    ~Guard() { pa_threaded_mainloop_unlock(c.loop_); }
    Connection& c;
  };

  pa_threaded_mainloop* loop() { return loop_; }
  pa_context* context() { return context_; }
  std::string last_error() { return pa_strerror(pa_context_errno(context_)); }

  // Runs an operation to completion (caller holds the loop lock).
  bool wait(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    return true;
  }

 private:
  Connection() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Scrivlet");
    if (!context_) return;
    pa_context_set_state_callback(
        context_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        loop_);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

struct SourceInfo {
  bool found = false;
  std::string description;
  pa_sample_spec format{};
};

class PulseStream : public AudioStream {
 public:
  PulseStream(std::shared_ptr<Connection> c, std::string source, AudioConfig config, AudioDataCallback on_data,
              AudioErrorCallback on_error)
      : c_(std::move(c)), source_(std::move(source)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<uint8_t>(config.channels)};
    Connection::Guard g(*c_);
    stream_ = pa_stream_new(c_->context(), "Dictation", &format, nullptr);
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
  }

  ~PulseStream() override {
    Connection::Guard g(*c_);
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  bool valid() const { return stream_ != nullptr; }

  std::expected<void, std::string> start() override {
    Connection::Guard g(*c_);
    if (pa_stream_connect_record(stream_, source_.c_str(), nullptr, PA_STREAM_ADJUST_LATENCY) < 0) {
      return std::unexpected(c_->last_error());
    }
    for (;;) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(c_->last_error());
      pa_threaded_mainloop_wait(c_->loop());
    }
  }

 private:
  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED && self->ready_seen_) self->on_error_(self->c_->last_error());
    if (state == PA_STREAM_READY) self->ready_seen_ = true;
    pa_threaded_mainloop_signal(self->c_->loop(), 0);
  }

  static void on_read(pa_stream* s, size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        self->on_error_(self->c_->last_error());
        return;
      }
      if (bytes == 0) break;
      if (data) self->on_data_({static_cast<const float*>(data), bytes / sizeof(float)});
      pa_stream_drop(s);  // a hole (data == nullptr) is skipped
    }
  }

  std::shared_ptr<Connection> c_;
  std::string source_;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  bool ready_seen_ = false;
};

class PulseDevice : public AudioDevice {
 public:
  PulseDevice(std::shared_ptr<Connection> c, std::string source, SourceInfo info)
      : c_(std::move(c)), source_(std::move(source)), info_(std::move(info)) {}

  std::expected<std::string, std::string> name() const override {
    return info_.description.empty() ? source_ : info_.description;
  }
  std::expected<AudioConfig, std::string> default_input_config() const override {
    if (!pa_sample_spec_valid(&info_.format)) return std::unexpected(std::string("the source reports no valid format"));
    return AudioConfig{info_.format.rate, info_.format.channels};
  }
  std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(const AudioConfig& config,
                                                                             AudioDataCallback on_data,
                                                                             AudioErrorCallback on_error) override {
    auto stream = std::make_unique<PulseStream>(c_, source_, config, std::move(on_data), std::move(on_error));
    if (!stream->valid()) return std::unexpected(c_->last_error());
    return stream;
  }

 private:
  std::shared_ptr<Connection> c_;
  std::string source_;
  SourceInfo info_;
};

}  // namespace

std::unique_ptr<AudioDevice> PulseAudioInput::default_input_device() {
  auto c = Connection::open();
  if (!c) return nullptr;
  std::string source;
  SourceInfo info;
  {
    Connection::Guard g(*c);
    struct Ctx {
      Connection* c;
      std::string* source;
    } server_ctx{c.get(), &source};
    c->wait(pa_context_get_server_info(
        c->context(),
        [](pa_context*, const pa_server_info* i, void* p) {
          auto* ctx = static_cast<Ctx*>(p);
          if (i && i->default_source_name) *ctx->source = i->default_source_name;
          pa_threaded_mainloop_signal(ctx->c->loop(), 0);
        },
        &server_ctx));
    if (source.empty()) return nullptr;
    struct InfoCtx {
      Connection* c;
      SourceInfo* info;
    } info_ctx{c.get(), &info};
    c->wait(pa_context_get_source_info_by_name(
        c->context(), source.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* p) {
          auto* ctx = static_cast<InfoCtx*>(p);
          if (eol == 0 && i) {
            ctx->info->found = true;
            ctx->info->description = i->description ? i->description : "";
            ctx->info->format = i->sample_spec;
          }
          pa_threaded_mainloop_signal(ctx->c->loop(), 0);
        },
        &info_ctx));
  }
  if (!info.found) return nullptr;
  return std::make_unique<PulseDevice>(std::move(c), std::move(source), std::move(info));
}

}  // namespace host::pulse
