// The speech engine's commands: transcribing uploaded audio and audio files, loading a model
// from a path, and asking whether one is loaded.
#pragma once

namespace ipc {
class CommandTable;
}

namespace audio {

void register_audio_commands(ipc::CommandTable& table);

}  // namespace audio
