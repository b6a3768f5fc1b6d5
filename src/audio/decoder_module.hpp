// The audio decoder module (the only code that links FFmpeg), found and loaded the first time
// a file is decoded: linking FFmpeg would map its whole codec library closure at start-up.
#pragma once

#include <filesystem>
#include <vector>

#include "audio/ffmpeg/decode_entry.h"
#include "common/result.hpp"

namespace audio {

struct DecoderModule {
  std::filesystem::path path;
  ScrivletDecodeAudioFile decode = nullptr;
};

// Where the module is looked for, in order: only $SCRIVLET_AUDIO_DECODER when that is set
// (tests whose executables live elsewhere in the build tree); else beside the executable (the
// build tree) and in <exe dir>/../<libdir>/scrivlet (an installed program).
std::vector<std::filesystem::path> decoder_module_candidates();

// Loads the first candidate that loads and finds its entry point; the module is never
// unloaded. The error names every file tried with the loader's reason.
common::Result<DecoderModule> load_decoder_module(const std::vector<std::filesystem::path>& candidates);

// The process's module, loaded on the first call from any thread; the outcome, a failure
// included, is kept.
const common::Result<DecoderModule>& decoder_module();

}  // namespace audio
