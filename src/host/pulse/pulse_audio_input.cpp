#include "host/pulse/pulse_audio_input.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace host::pulse {
namespace {

constexpr const char* kTarget = "host::pulse";

// Short fragments: the server hands over audio every 10 ms instead of in blocks of seconds, so
// the level of the recording follows the voice and a stop has little left to collect.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;
// A recording keeps this much more than the release's estimated place in the stream: the
// estimates rest on the server's own accounting, which on a busy machine (PipeWire's above all)
// may be a quantum or two behind. Cutting a word short is worse than a breath more of silence.
constexpr pa_usec_t kEndMarginUsec = 100 * PA_USEC_PER_MSEC;
// Longest wait for an answer of a local server that stopped responding.
constexpr pa_usec_t kReplyLimitUsec = 2 * PA_USEC_PER_SEC;

}  // namespace

struct SourceInfo {
  std::string name;
  std::string description;
  pa_sample_spec format{};
  bool monitor = false;  // the monitor of a sink: what the speakers play, not a microphone
  pa_channel_map channels{};  // the source's own positions
};

struct ServerSources {
  std::string default_name;
  std::vector<SourceInfo> sources;  // in the server's order
  bool answered = false;            // both questions were answered
};

// A threaded main loop with a context connecting or connected; every call below locks the loop.
class Connection {
 public:
  // Starts connecting without waiting for the server (see wait_ready).
  static std::shared_ptr<Connection> begin() {
    auto c = std::shared_ptr<Connection>(new Connection());
    if (!c->loop_ || !c->context_) return nullptr;
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    if (pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
    c->started_ = true;
    return c;
  }

  // Waits until the connection is made; false when it failed or the server dropped it.
  bool wait_ready() {
    Guard g(*this);
    for (;;) {
      auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(state)) return false;
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // The sources as last listed, while no source came or went and the default stayed (caller
  // holds the loop lock). A source's other changes (its volume, running or suspended) keep it.
  const ServerSources* known_sources() const { return known_ && known_at_ == changes_ ? &*known_ : nullptr; }
  // Keeps a listing made while the change count was `changes`.
  void keep_sources(ServerSources sources, uint64_t changes) {
    known_ = std::move(sources);
    known_at_ = changes;
  }
  uint64_t changes() const { return changes_; }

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

  // True while connected: false once the server went away (stopped, restarted).
  bool ready() {
    Guard g(*this);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  pa_threaded_mainloop* loop() { return loop_; }
  pa_context* context() { return context_; }
  std::string last_error() { return pa_strerror(pa_context_errno(context_)); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Waits (caller holds the loop lock) until `done` holds or `timeout` has passed; every signal of
  // the loop re-checks it. Returns whether it holds.
  template <class Done>
  bool wait_until(Done done, pa_usec_t timeout) {
    struct Timer {
      Connection* c;
      bool fired = false;
    } timer{this};
    pa_time_event* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + timeout,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
          auto* t = static_cast<Timer*>(p);
          t->fired = true;
          t->c->signal();
        },
        &timer);
    if (!event) return done();
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return done();
  }

  // Runs an operation to completion (caller holds the loop lock); its callback must signal.
  // False when it failed, was cut off with the connection, or found no answer in time.
  bool wait(pa_operation* op) {
    if (!op) return false;
    bool ended = wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kReplyLimitUsec);
    if (!ended) pa_operation_cancel(op);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

 private:
  Connection() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Scrivlet");
    if (!context_) return;
    pa_context_set_state_callback(context_, &Connection::on_state, this);
  }

  static void on_state(pa_context* context, void* self) {
    auto* c = static_cast<Connection*>(self);
    if (pa_context_get_state(context) == PA_CONTEXT_READY) {
      // Told before any listing, so no change after a listing goes unseen.
      pa_context_set_subscribe_callback(context, &Connection::on_server_event, c);
      const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE);
      if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(op);
    }
    c->signal();
  }

  static void on_server_event(pa_context*, pa_subscription_event_type_t event, uint32_t, void* self) {
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || type != PA_SUBSCRIPTION_EVENT_CHANGE)
      ++static_cast<Connection*>(self)->changes_;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  // Under the loop lock: server and source events that may change the choice of microphone.
  uint64_t changes_ = 0;
  std::optional<ServerSources> known_;
  uint64_t known_at_ = 0;
};

namespace {

class PulseStream : public AudioStream {
 public:
  PulseStream(std::shared_ptr<Connection> c, std::string source, AudioConfig config, pa_channel_map positions,
              AudioDataCallback on_data, AudioErrorCallback on_error)
      : c_(std::move(c)), source_(std::move(source)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {
    format_ = {PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<uint8_t>(config.channels)};
    // The server's default positions exist for at most six channels: a microphone of more (an
    // array, an audio interface) is asked for with its own positions, or auxiliary ones.
    if (!pa_channel_map_valid(&positions) || positions.channels != format_.channels)
      pa_channel_map_init_extend(&positions, format_.channels, PA_CHANNEL_MAP_DEFAULT);
    Connection::Guard g(*c_);
    stream_ = pa_stream_new(c_->context(), "Dictation", &format_, &positions);
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);
  }

  ~PulseStream() override {
    Connection::Guard g(*c_);
    end_source_check();
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  bool valid() const { return stream_ != nullptr; }

  std::expected<void, std::string> start() override {
    Connection::Guard g(*c_);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);  // playback only
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &format_));
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      return std::unexpected(c_->last_error());
    }
    for (;;) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(c_->last_error());
      pa_threaded_mainloop_wait(c_->loop());
    }
  }

  // The server still holds what the source recorded in the last fragment or so (its latency):
  // read on until the audio recorded up to the end has arrived, and no further.
  size_t finish(const RecordingEnd& end, std::chrono::milliseconds limit) override {
    Connection::Guard g(*c_);
    if (!stream_) return 0;
    size_t late = 0;
    if (read_bytes_ > 0 && pa_stream_is_suspended(stream_) == 1) {
      // The source was suspended during the recording and still is: it sends nothing, and what
      // the user said since is lost.
      broke("the sound server suspended it");
    } else if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
      auto deadline = pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC;
      pa_operation* update = pa_stream_update_timing_info(
          stream_, [](pa_stream*, int, void* c) { static_cast<Connection*>(c)->signal(); }, c_.get());
      pa_usec_t latency = 0;
      int negative = 0;
      if (c_->wait(update) && pa_stream_get_latency(stream_, &latency, &negative) == 0) {
        // What the server recorded but we have not read yet; negative when we read on after it
        // took its timing information.
        const uint64_t in_flight = negative ? 0 : samples(latency);
        const uint64_t recorded = delivered_ + in_flight - std::min(delivered_, negative ? samples(latency) : 0);
        // Two estimates of where the release falls in the stream; the later one counts. By the
        // clock: all recorded by the timing information's moment, less what was recorded since
        // the release (too early when the server stalled and recorded nothing meanwhile). By what
        // had come at the release, plus what is in flight, at least the source's latency and a
        // fragment (too early when the stream was far behind then and caught up since).
        const uint64_t by_clock = recorded - std::min(recorded, samples(recorded_since(end.at)));
        const uint64_t by_count = end.delivered + std::max(in_flight, samples(pipeline_latency()));
        const uint64_t end_at = std::max(by_clock, by_count) + samples(kEndMarginUsec);
        if (delivered_ >= end_at) {
          late = static_cast<size_t>(delivered_ - end_at);
        } else {
          deliver_limit_ = end_at;
          const uint64_t target = read_bytes_ + (end_at - delivered_) * sizeof(float);
          auto now = pa_rtclock_now();
          if (now < deadline) c_->wait_until([&] { return read_bytes_ >= target; }, deadline - now);
        }
      }
      // Audio held while a new source is looked at belongs to the recording if it is a microphone.
      auto now = pa_rtclock_now();
      if (source_check_ && now < deadline) c_->wait_until([&] { return !source_check_; }, deadline - now);
    }
    end_source_check();
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    finished_ = true;
    return late;
  }

 private:
  uint64_t samples(pa_usec_t duration) const { return pa_usec_to_bytes(duration, &format_) / sizeof(float); }

  // What the server holds of a stream that keeps up: the source's latency and one fragment.
  pa_usec_t pipeline_latency() const {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    return (timing ? timing->source_usec : 0) + (attr ? pa_bytes_to_usec(attr->fragsize, &format_) : kFragmentUsec);
  }

  // How much of the audio covered by the stream's timing information was recorded after `at`:
  // the time from `at` to the moment the information stands for (0 when it is older).
  pa_usec_t recorded_since(std::chrono::steady_clock::time_point at) const {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    const auto since_at = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - at);
    if (!timing || since_at.count() <= 0) return 0;
    timeval now{};
    pa_gettimeofday(&now);
    const pa_usec_t age = pa_timeval_cmp(&now, &timing->timestamp) > 0 ? pa_timeval_diff(&now, &timing->timestamp) : 0;
    const auto since = static_cast<pa_usec_t>(since_at.count());
    return since > age ? since - age : 0;
  }

  // The recording cannot go on: the reason goes to the error callback once, and nothing recorded
  // after it is delivered.
  void broke(const std::string& reason) {
    if (broken_) return;
    broken_ = true;
    end_source_check();
    on_error_(reason);
  }

  void deliver(std::span<const float> data) {
    if (broken_ || finished_ || data.empty()) return;
    if (source_check_) {
      held_.insert(held_.end(), data.begin(), data.end());
      return;
    }
    // Nothing past the end of the recording, once a finishing stop knows it.
    data = data.first(static_cast<size_t>(std::min<uint64_t>(data.size(), deliver_limit_ - std::min(deliver_limit_, delivered_))));
    if (data.empty()) return;
    delivered_ += data.size();
    on_data_(data);
  }

  // Drops a pending look at a new source and the audio held for it (caller holds the loop lock).
  void end_source_check() {
    if (source_check_) {
      pa_operation_cancel(source_check_);
      pa_operation_unref(source_check_);
      source_check_ = nullptr;
    }
    held_.clear();
  }

  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED && self->ready_seen_) self->broke(self->c_->last_error());
    if (state == PA_STREAM_READY) self->ready_seen_ = true;
    self->c_->signal();
  }

  static void on_read(pa_stream* s, size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        self->broke(self->c_->last_error());
        break;
      }
      if (bytes == 0) break;
      if (data) self->deliver({static_cast<const float*>(data), bytes / sizeof(float)});
      self->read_bytes_ += bytes;  // a hole (data == nullptr) is skipped but still moves the read position
      pa_stream_drop(s);
    }
    self->c_->signal();  // a finishing stop waits for the read position
  }

  // The server moves a recording whose source went away (a headset unplugged) to its fallback
  // source, which may be the speakers' monitor. Until the new source is known its audio is held.
  static void on_moved(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    if (self->broken_ || self->finished_) return;
    self->end_source_check();
    self->source_check_ = pa_context_get_source_info_by_index(self->c_->context(), pa_stream_get_device_index(s),
                                                              &PulseStream::on_new_source, self);
  }

  static void on_new_source(pa_context*, const pa_source_info* info, int eol, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    if (eol > 0 || !self->source_check_) return;
    pa_operation_unref(self->source_check_);
    self->source_check_ = nullptr;
    if (!info || info->monitor_of_sink != PA_INVALID_INDEX) {
      // A monitor records what the speakers play, not the user.
      const std::string name = info ? (info->description ? info->description : info->name) : "";
      self->broke(name.empty() ? std::string("the source went away")
                               : "the source went away; the sound server moved the recording to \"" + name +
                                     "\", which is not a microphone");
    } else {
      common::logger(kTarget)->info("🎤 Recording moved to another microphone: {}",
                                    info->description ? info->description : info->name);
      std::vector<float> held = std::move(self->held_);
      self->held_.clear();
      self->deliver(held);
    }
    self->c_->signal();
  }

  std::shared_ptr<Connection> c_;
  std::string source_;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  pa_sample_spec format_{};
  pa_stream* stream_ = nullptr;
  bool ready_seen_ = false;
  // Under the loop lock:
  uint64_t read_bytes_ = 0;
  uint64_t delivered_ = 0;                 // samples handed to the data callback
  uint64_t deliver_limit_ = UINT64_MAX;    // where the recording ends, once a finishing stop knows
  bool broken_ = false;
  bool finished_ = false;                  // finish() returned: nothing more is delivered
  pa_operation* source_check_ = nullptr;   // looking at the source the stream was moved to
  std::vector<float> held_;                // audio that arrived meanwhile
};

class PulseDevice : public AudioDevice {
 public:
  PulseDevice(std::shared_ptr<Connection> c, SourceInfo info) : c_(std::move(c)), info_(std::move(info)) {}

  std::expected<std::string, std::string> name() const override {
    return info_.description.empty() ? info_.name : info_.description;
  }
  std::expected<AudioConfig, std::string> default_input_config() const override {
    if (!pa_sample_spec_valid(&info_.format)) return std::unexpected(std::string("the source reports no valid format"));
    return AudioConfig{info_.format.rate, info_.format.channels};
  }
  std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(const AudioConfig& config,
                                                                             AudioDataCallback on_data,
                                                                             AudioErrorCallback on_error) override {
    auto stream =
        std::make_unique<PulseStream>(c_, info_.name, config, info_.channels, std::move(on_data), std::move(on_error));
    if (!stream->valid()) return std::unexpected(c_->last_error());
    return stream;
  }

 private:
  std::shared_ptr<Connection> c_;
  SourceInfo info_;
};

ServerSources list_sources(Connection& c) {
  Connection::Guard g(c);
  if (const ServerSources* known = c.known_sources()) return *known;
  const uint64_t changes = c.changes();
  ServerSources result;
  struct Ctx {
    Connection* c;
    ServerSources* result;
  } ctx{&c, &result};
  result.answered = c.wait(pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* i, void* p) {
        auto* ctx = static_cast<Ctx*>(p);
        if (i && i->default_source_name) ctx->result->default_name = i->default_source_name;
        ctx->c->signal();
      },
      &ctx));
  result.answered &= c.wait(pa_context_get_source_info_list(
      c.context(),
      [](pa_context*, const pa_source_info* i, int eol, void* p) {
        auto* ctx = static_cast<Ctx*>(p);
        if (eol == 0 && i) {
          ctx->result->sources.push_back({i->name ? i->name : "", i->description ? i->description : "",
                                          i->sample_spec, i->monitor_of_sink != PA_INVALID_INDEX, i->channel_map});
        }
        ctx->c->signal();
      },
      &ctx));
  if (result.answered) c.keep_sources(result, changes);
  return result;
}

}  // namespace

// Connects at once, so that even the first recording finds the connection made.
PulseAudioInput::PulseAudioInput() : connection_(Connection::begin()) {}
PulseAudioInput::~PulseAudioInput() = default;

std::shared_ptr<Connection> PulseAudioInput::connection() {
  std::lock_guard lock(mutex_);
  if (connection_ && connection_->wait_ready()) return connection_;
  connection_ = Connection::begin();
  if (connection_ && !connection_->wait_ready()) connection_.reset();
  return connection_;
}

std::unique_ptr<AudioDevice> PulseAudioInput::default_input_device() {
  auto c = connection();
  if (!c) return nullptr;
  auto server = list_sources(*c);
  if (!c->ready()) {
    // The server went away since the last recording (a restart): once more on a new connection.
    c = connection();
    if (!c) return nullptr;
    server = list_sources(*c);
  }
  const SourceInfo* chosen = nullptr;
  for (const auto& source : server.sources) {
    if (source.name == server.default_name && !source.monitor) chosen = &source;
  }
  // With only speakers the server's default source is a monitor; a real microphone elsewhere wins.
  for (const auto& source : server.sources) {
    if (!chosen && !source.monitor) chosen = &source;
  }
  if (!chosen) return nullptr;
  return std::make_unique<PulseDevice>(std::move(c), *chosen);
}

}  // namespace host::pulse
