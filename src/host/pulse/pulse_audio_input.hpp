#pragma once
// Microphone input through the PulseAudio client library (PipeWire serves it too).
#include <memory>
#include <mutex>

#include "host/audio_input.hpp"

namespace host::pulse {

class Connection;

// Connects to the sound server when made and keeps the connection from one recording to the
// next: connecting anew takes tens of milliseconds on a busy machine, which the start of a
// recording would cut from the user's first words. A connection the server dropped (it stopped
// or restarted) is replaced at the next recording.
class PulseAudioInput : public AudioInput {
 public:
  PulseAudioInput();
  ~PulseAudioInput() override;

  // The server's default source, unless that is the monitor of a sink (what the speakers play):
  // then the first source that is not a monitor. nullptr when no sound server answers or it has
  // no such source.
  std::unique_ptr<AudioDevice> default_input_device() override;

 private:
  // The kept connection, or a new one when there is none or the server dropped it.
  std::shared_ptr<Connection> connection();

  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;  // shared with the streams made on it
};

}  // namespace host::pulse
