#pragma once
// A private PipeWire server for tests, as most desktops run it in place of the PulseAudio daemon:
// `pipewire`, the session manager `wireplumber` (which links streams to devices and picks the
// default ones) and `pipewire-pulse`, which speaks the PulseAudio protocol, with the devices of
// sound_server.hpp. Its own D-Bus session bus, and no hardware: the session manager leaves the
// machine's sound cards, cameras and Bluetooth alone.
#include <string>

#include "tests/support/sound_server.hpp"

namespace testing_support {

class PipeWireServer : public SoundServer {
 public:
  explicit PipeWireServer(SoundServerOptions options = {}) : SoundServer(options, "pipewire") {
    const std::string bus = (dir_ / "bus").string(), socket = (dir_ / "pulse" / "native").string();
    env_.insert(env_.end(), {"XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                             "XDG_STATE_HOME=" + (dir_ / "state").string(), "PIPEWIRE_RUNTIME_DIR=" + dir_.string(),
                             "PULSE_RUNTIME_PATH=" + (dir_ / "pulse").string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus,
                             "PULSE_SERVER=unix:" + socket});
    write_session_manager_config();
    const std::string log = (dir_ / "server.log").string();
    bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus}, -1, log);
    if (bus_pid_ <= 0 || !wait_for([&] { return std::filesystem::exists(bus); }, 10)) return;
    pipewire_pid_ = spawn({"pipewire"}, -1, log);
    if (pipewire_pid_ <= 0 || !wait_for([&] { return std::filesystem::exists(dir_ / "pipewire-0"); }, 10)) return;
    session_pid_ = spawn({"wireplumber"}, -1, log);
    server_pid_ = spawn({"pipewire-pulse"}, -1, log);
    if (session_pid_ <= 0 || server_pid_ <= 0 || !wait_for([&] { return std::filesystem::exists(socket); }, 10))
      return;
    point_at(socket);
    if (!wait_for([] { return !pactl("info").empty(); }, 10)) return;
    started_ = true;
    pactl("load-module module-null-sink sink_name=speaker" + sink_args());
    pactl("set-default-sink speaker");
    if (options_.microphone) {
      pactl("load-module module-null-sink sink_name=mic_feed" + sink_args());
      // PipeWire's remap makes a stereo source unless told otherwise.
      pactl("load-module module-remap-source channels=" + std::to_string(options_.channels) + microphone_args());
    }
    pactl("set-default-source " + default_source());
    // The session manager links the microphone to its feed and makes the choice of default
    // source; until then a program would find no microphone.
    const std::string wanted = default_source() + "\n";
    ready_ = wait_for([&] { return pactl("get-default-source") == wanted; }, 10) && start_feed(false);
    if (!ready_) std::fprintf(stderr, "PipeWire test server not ready; its log:\n%s\n", read_log().c_str());
  }

  ~PipeWireServer() override {
    stop_feed();
    for (pid_t* pid : {&server_pid_, &session_pid_, &pipewire_pid_, &bus_pid_}) stop(*pid);
  }

  const char* name() const override { return "PipeWire"; }

 private:
  void write_session_manager_config() {
    std::filesystem::create_directories(dir_ / "config/wireplumber/main.lua.d");
    std::filesystem::create_directories(dir_ / "config/wireplumber/bluetooth.lua.d");
    std::ofstream(dir_ / "config/wireplumber/main.lua.d/60-no-hardware.lua")
        << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n";
    std::ofstream(dir_ / "config/wireplumber/bluetooth.lua.d/60-no-hardware.lua") << "bluez_monitor.enabled = false\n";
  }

  std::string read_log() const {
    std::ifstream in(dir_ / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  pid_t bus_pid_ = 0, pipewire_pid_ = 0, session_pid_ = 0;
};

}  // namespace testing_support
