#pragma once
// A private PulseAudio daemon for tests, with the devices of sound_server.hpp.
#include <string>

#include "tests/support/sound_server.hpp"

namespace testing_support {

using PulseServerOptions = SoundServerOptions;

class PulseServer : public SoundServer {
 public:
  explicit PulseServer(PulseServerOptions options = {}) : SoundServer(options, "pulse") {
    const std::string socket = (dir_ / "native").string();
    env_.push_back("PULSE_SERVER=unix:" + socket);
    write_script(socket);
    server_pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                         "--use-pid-file=no", "--log-target=stderr", "--log-level=0", "-F",
                         (dir_ / "test.pa").string()},
                        -1);
    if (server_pid_ <= 0) return;
    // The protocol module is loaded last, so its socket means every device exists.
    if (!wait_for([&] { return std::filesystem::exists(socket); }, 5)) return;
    started_ = true;
    point_at(socket);
    ready_ = start_feed(true);
  }

  ~PulseServer() override {
    stop_feed();
    stop(server_pid_);
  }

  const char* name() const override { return "PulseAudio"; }

 private:
  void write_script(const std::string& socket) {
    std::ofstream script(dir_ / "test.pa");
    // A null sink taking rewinds would re-render audio its monitor already handed over.
    const std::string args = " norewinds=1" + sink_args();
    script << "load-module module-null-sink sink_name=speaker" << args << "\n"
           << "set-default-sink speaker\n";
    if (options_.microphone) {
      script << "load-module module-null-sink sink_name=mic_feed" << args << "\n"
             << "load-module module-remap-source" << microphone_args() << "\n";
    }
    // Kept suspended until its feed plays: a null sink renders ahead by its latency, two seconds
    // while nobody asks for less, and would then stay silent that long.
    script << "suspend-sink " << fed_sink() << " 1\n"
           << "set-default-source " << default_source() << "\n"
           << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n";
  }
};

}  // namespace testing_support
