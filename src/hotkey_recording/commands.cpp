/*
 * Binds the page's three recording commands to the functions that do the work, fetching each
 * command's services by name and replying with its result or the first error. All three take turns
 * from one queue; a second queue, handed to the stops alone, orders their pastes.
 */
#include "hotkey_recording/commands.hpp"

#include "ai/llama.hpp"
#include "audio/processor.hpp"
#include "hotkey_recording/start.hpp"
#include "hotkey_recording/stop.hpp"
#include "overlay/overlay.hpp"
#include "settings/app_settings.hpp"

namespace hotkey_recording {

void register_hotkey_recording_commands(ipc::CommandTable& table) {
  auto order = std::make_shared<ipc::TurnQueue>();
  // Separate from `order` because a stop gives up its recording turn before it transcribes. A new
  // recording can then start meanwhile, while the finished texts are still pasted in the order
  // their recordings ended.
  auto paste_order = std::make_shared<ipc::TurnQueue>();
  table.task(
      "start_hotkey_recording",
      [](ipc::Call& call) -> ipc::Reply {
        SCRIV_TRY(auto state, call.service<SharedHotkeyState>("state"));
        SCRIV_TRY(auto panel, call.service<overlay::PanelState>("panelState"));
        SCRIV_TRY_VOID(start_hotkey_recording(*state, call.app(), panel, call.turn()));
        return nullptr;
      },
      order);
  table.task(
      "is_hotkey_recording",
      [](ipc::Call& call) -> ipc::Reply {
        SCRIV_TRY(auto state, call.service<SharedHotkeyState>("state"));
        SCRIV_TRY(bool recording, is_hotkey_recording(*state, call.turn()));
        return recording;
      },
      order);
  table.task(
      "stop_hotkey_recording",
      [paste_order](ipc::Call& call) -> ipc::Reply {
        SCRIV_TRY(auto state, call.service<SharedHotkeyState>("state"));
        SCRIV_TRY(auto processor, call.service<common::Guarded<audio::AudioProcessor>>("processor"));
        SCRIV_TRY(auto settings, call.service<common::Guarded<settings::AppSettings>>("settings"));
        SCRIV_TRY(auto llama, call.service<common::Guarded<ai::LlamaProcessor>>("llamaProcessor"));
        SCRIV_TRY(auto panel, call.service<overlay::PanelState>("panelState"));
        // Holds references into the services fetched above, so those locals must outlive the stop;
        // it runs to its end within this call.
        StopServices services{*state, *processor, *settings, *llama, call.app(), panel, paste_order};
        SCRIV_TRY(std::string text, stop_hotkey_recording(services, call.turn()));
        return text;
      },
      order);
}

}  // namespace hotkey_recording
