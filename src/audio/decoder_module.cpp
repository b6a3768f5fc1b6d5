/*
 * Locates the decoder library, opens it and keeps the outcome for the life of the process. The
 * candidate list feeds the loader, which returns either a path with its entry function or one
 * joined error text. The cached accessor runs both and logs the result once.
 */
#include "audio/decoder_module.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "common/debug_quote.hpp"
#include "common/executable.hpp"
#include "common/log.hpp"

namespace audio {

namespace fs = std::filesystem;

std::vector<fs::path> decoder_module_candidates() {
  if (const char* env = std::getenv("SCRIVLET_AUDIO_DECODER"); env && *env) return {fs::path(env)};
  const auto exe = common::running_executable();
  if (!exe) return {};
  const fs::path dir = exe->parent_path();
  // An absolute libdir replaces the prefix-relative part.
  return {dir / SCRIVLET_AUDIO_DECODER_FILE,
          dir.parent_path() / SCRIVLET_INSTALL_LIBDIR / "scrivlet" / SCRIVLET_AUDIO_DECODER_FILE};
}

common::Result<DecoderModule> load_decoder_module(const std::vector<fs::path>& candidates) {
  std::string reasons;
  for (const fs::path& path : candidates) {
    // RTLD_NOW resolves undefined functions here, so a missing one becomes a load error instead of
    // stopping a decode midway.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      reasons += reasons.empty() ? "" : "; ";
      reasons += ::dlerror();
      continue;
    }
    // A library that opens but lacks the symbol ends the search; later candidates are not tried.
    if (void* entry = ::dlsym(handle, SCRIVLET_DECODE_AUDIO_FILE_SYMBOL))
      return DecoderModule{path, reinterpret_cast<ScrivletDecodeAudioFile>(entry)};
    // Copied before dlclose, which may replace or free the message.
    std::string reason = ::dlerror();
    ::dlclose(handle);
    return common::fail("Failed to load audio decoder: " + reason);
  }
  // Reached only with an empty candidate list, since each failed load adds a reason.
  if (reasons.empty()) reasons = "the program's own folder is unknown";
  return common::fail("Failed to load audio decoder: " + reasons);
}

const common::Result<DecoderModule>& decoder_module() {
  static const common::Result<DecoderModule> module = [] {
    const auto log = common::logger("app_lib::audio::processor");
    auto loaded = load_decoder_module(decoder_module_candidates());
    if (loaded)
      log->info("Audio decoder loaded from {}", common::debug_quote(loaded->path));
    else
      log->error("{}", loaded.error());
    return loaded;
  }();
  return module;
}

}  // namespace audio
