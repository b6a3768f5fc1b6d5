// Times whole stops of a dictation: the program's commands on the in-memory host with a
// scripted 48 kHz stereo microphone, a real speech engine, clipboard and paste keys recorded.
//
//   dictation_stop_bench [model.bin|tiny|base|small] [seconds of speech] [stops]
//
// Defaults: the micro-f16 fixture model, 3 s, 5 stops. The first stop loads the model; the
// figures of the later ones are what a user feels after releasing the hotkey.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "ai/llama.hpp"
#include "audio/processor.hpp"
#include "host/fake/fake_app.hpp"
#include "host/fake/fake_audio.hpp"
#include "host/fake/fake_platform.hpp"
#include "hotkey_recording/commands.hpp"
#include "hotkey_recording/state.hpp"
#include "overlay/overlay.hpp"
#include "settings/app_settings.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/whisper/model_writer.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Anything that is not a size name comes back unchanged as a path. An empty path means the random
// model could not be written, which main checks for. A model already in the temporary folder is
// reused without a look at its content.
fs::path model_file(const std::string& arg) {
  auto shape = whisper::test_files::standard_size(arg);
  if (!shape) return arg;
  auto path = fs::temp_directory_path() / ("scrivlet-bench-" + arg + "-f16.bin");
  if (!fs::exists(path)) {
    std::printf("writing a random %s model to %s\n", arg.c_str(), path.c_str());
    if (auto written = whisper::test_files::write_random_model(path, *shape); !written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return {};
    }
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path model = argc > 1 ? model_file(argv[1]) : fs::path(SCRIVLET_FIXTURES_DIR) / "whisper/models/micro-f16.bin";
  double speech_seconds = argc > 2 ? std::stod(argv[2]) : 3.0;
  int stops = argc > 3 ? std::stoi(argv[3]) : 5;
  if (model.empty() || !fs::exists(model)) {
    std::fprintf(stderr, "no model file: %s\n", model.c_str());
    return 1;
  }

  // Declared before the app and its services, so it is destroyed after them and the folder
  // outlives whatever they keep open in it.
  testing_support::TempDir home;
  fs::create_directories(home / "config/scrivlet/models");
  // Whichever model is measured, the program sees it under this one file name; the heading printed
  // below shows the name of the source file instead.
  fs::copy_file(model, home / "config/scrivlet/models/ggml-base.bin");
  // Set before the app and the services are created, so that folders looked up through these
  // variables lie in the temporary home and not in the user's own.
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

  host::fake::FakeApp app;
  auto& services = app.services();
  auto mic = std::make_shared<host::fake::FakeAudioInput>();
  // Samples are interleaved, two per frame: 3 s give 144000 frames and 288000 floats.
  const size_t frames = static_cast<size_t>(48000 * speech_seconds);
  std::vector<float> tone(frames * 2);
  // Both channels get the same sine. A step of 0.05 radians per frame at 48 kHz is 48000 * 0.05 /
  // 6.283, about 382 Hz, at half of full scale.
  for (size_t i = 0; i < frames; ++i) tone[2 * i] = tone[2 * i + 1] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  mic->set_microphone({.config = {48000, 2}, .buffers = {tone}});
  // The fakes are registered under their interface types, named explicitly because the type
  // deduced from the pointer would be that of the fake.
  services.manage<host::AudioInput>(mic);
  services.manage<host::PanelHost>(std::make_shared<host::fake::FakePanelHost>());
  services.manage<host::Clipboard>(std::make_shared<host::fake::FakeClipboard>());
  services.manage<host::Paster>(std::make_shared<host::fake::FakePaster>());
  if (!overlay::init_recording_overlay(app)) return 1;
  services.manage(std::make_shared<hotkey_recording::SharedHotkeyState>(hotkey_recording::HotkeyState::create()));
  services.manage(std::make_shared<common::Guarded<audio::AudioProcessor>>());
  auto settings = settings::AppSettings::create(home / "scrivlet.db");
  if (!settings) return 1;
  services.manage(std::make_shared<common::Guarded<settings::AppSettings>>(std::move(*settings)));
  services.manage(std::make_shared<common::Guarded<ai::LlamaProcessor>>(ai::LlamaProcessor::create("http://127.0.0.1:9")));

  ipc::TaskRuntime runtime;
  ipc::CommandTable table(runtime);
  hotkey_recording::register_hotkey_recording_commands(table);
  // Turns a command into a blocking call: the reply callback fulfils the promise and get() waits
  // for it. The callback holds `answer` by reference, which is valid because this frame stays
  // until the reply is there. A command that never replied would block here for good, and a second
  // reply would throw.
  auto invoke = [&](const char* name) {
    std::promise<ipc::Reply> answer;
    ipc::dispatch_or_reject(table, {name, ipc::Json::object(), false, "main", [&](ipc::Reply r) { answer.set_value(r); }},
                            app);
    return answer.get_future().get();
  };

  std::printf("model %s, %.1f s of 48 kHz stereo speech per dictation\n", model.filename().c_str(), speech_seconds);
  for (int i = 0; i < stops; ++i) {
    invoke("start_hotkey_recording");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the scripted buffers arrive at once
    // The clock starts after the sleep, so the figure covers only the stop, from dispatch to
    // reply.
    auto start = Clock::now();
    auto reply = invoke("stop_hotkey_recording");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!reply) {
      std::fprintf(stderr, "stop failed: %s\n", reply.error().c_str());
      return 1;
    }
    std::printf("stop %d: %.1f ms%s\n", i + 1, ms, i == 0 ? " (loads the model)" : "");
  }
  // This text is fixed, not measured, and has to be kept in step with the waits in the program.
  // They add up to at least 50 + 25 + 100 + 100 = 275 ms, which each figure above includes.
  std::printf("fixed waits in every stop: 50 ms capture drain, >= 25 ms clipboard check, 100 ms before the paste, "
              "2 x 50 ms around the paste keys\n");
  return 0;
}
