#include "hotkey_recording/stop.hpp"

#include <chrono>
#include <thread>

#include "ai/llama.hpp"
#include "audio/processor.hpp"
#include "common/debug_quote.hpp"
#include "common/text.hpp"
#include "host/clipboard.hpp"
#include "host/desktop_routes.hpp"
#include "hotkey/signals.hpp"
#include "hotkey_recording/processor_memory.hpp"
#include "hotkey_recording/start.hpp"
#include "hotkey_recording/trim.hpp"
#include "overlay/overlay.hpp"
#include "settings/app_settings.hpp"
#include "system/clipboard.hpp"
#include "system/last_dictation.hpp"
#include "system/tray.hpp"

namespace hotkey_recording {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kFallbackModel = "ggml-base.bin";
constexpr const char* kNoModel = "No Whisper model available. Please download a model from Settings.";
constexpr const char* kClipboardUnverified = "Clipboard write verification failed";
constexpr int kVerifyAttempts = 20;
// The user is waiting for the paste: a clean-up that takes longer than this is given up and the
// raw transcript pasted. A dictation's clean-up is short work for a server that is working.
constexpr auto kDictationCleanupTime = std::chrono::seconds(20);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The model the settings page shows as active: the chosen one when its file is there, else Base
// when that is there, else none.
std::optional<std::string> shown_model(common::Guarded<settings::AppSettings>& settings, const fs::path& models_dir) {
  std::error_code ec;
  auto s = settings.lock();
  if (!s) return std::nullopt;
  if (auto chosen = (*s)->get_active_whisper_model(); chosen && fs::exists(models_dir / *chosen, ec)) return *chosen;
  if (fs::exists(models_dir / kFallbackModel, ec)) return kFallbackModel;
  return std::nullopt;
}

// Makes sure a model is loaded (first use loads the active one, falling back to base). A loaded
// model other than the one the page shows (the chosen file came back after Base stood in for it,
// or the loaded file was taken away) is replaced by it.
common::Status ensure_model(audio::AudioProcessor& processor, common::Guarded<settings::AppSettings>& settings,
                            const fs::path& models_dir, const std::string& engine, spdlog::logger& log) {
  if (processor.is_model_loaded()) {
    const auto shown = shown_model(settings, models_dir);
    if (!shown || processor.model_name() == shown) {
      log.info("⚡ Reusing already-loaded Whisper model (instant transcription)");
      return {};
    }
    log.info("🔄 The active Whisper model is now {}: replacing the loaded one", *shown);
    processor.unload_model();
  }
  log.info("🟠 Loading active Whisper model (first use)...");
  std::string name;
  {
    SCRIV_TRY(auto s, settings.lock());
    auto active = s->get_active_whisper_model();
    if (active) {
      name = *active;
    } else {
      log.warn("Could not get active Whisper model from settings, using default");
      name = kFallbackModel;
    }
  }
  log.info("🟠 Using Whisper model: {}", name);
  fs::path path = models_dir / name;
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  log.info("🟠 Model path: {}", common::debug_quote(path));
  log.info("🟠 Model path exists: {}", exists);
  if (exists) {
    if (auto loaded = processor.load_whisper_model(path); !loaded) {
      log.error("🔴 Failed to load Whisper model: {}", loaded.error());
      return loaded;
    }
  } else {
    // Fixed wording, logged even when Base is missing too; the next line says so then.
    log.error("🔴 Active Whisper model not found, falling back to base");
    fs::path base = models_dir / kFallbackModel;
    if (!fs::exists(base, ec)) {
      log.error("🔴 {} is not downloaded either: no Whisper model is available", kFallbackModel);
      return common::fail(kNoModel);
    }
    SCRIV_TRY_VOID(processor.load_whisper_model(base));
  }
  log.info("🟠 ✓ {} model loaded", engine);
  return {};
}

// The language-model clean-up; the transcript itself whenever it is off or fails.
common::Result<std::string> clean_up(const std::string& transcript, const StopServices& s, spdlog::logger& log) {
  std::optional<std::string> model;
  {
    SCRIV_TRY(auto settings, s.settings.lock());
    auto active = settings->get_active_llm_model();
    if (active) model = *active;
  }
  if (!model) {
    log.info("LLM disabled, skipping disfluency removal");
    return transcript;
  }
  log.info("🤖 Attempting disfluency removal with model: {}", *model);
  ai::LlamaProcessor client;
  {
    SCRIV_TRY(auto llama, s.llama.lock());
    client = llama->with_model_file(*model);
  }
  if (!client.is_server_ready()) {
    log.info("LLM server not ready, skipping disfluency removal");
    return transcript;
  }
  log.info("✓ LLM server ready, applying disfluency removal");
  client.deadline = std::chrono::steady_clock::now() + kDictationCleanupTime;
  auto result = client.process_with_prompt(transcript, "remove_disfluencies", ai::disfluency_options());
  if (!result) {
    log.warn("Disfluency removal failed: {}, using original transcript", result.error());
    return transcript;
  }
  if (common::trim(result->processed_text).empty()) {
    // An empty reply would paste nothing and lose the dictation.
    log.warn("Disfluency removal returned no text, using original transcript");
    return transcript;
  }
  log.info("✓ Disfluency removal complete: {} -> {} chars", transcript.size(), result->processed_text.size());
  return result->processed_text;
}

common::Status write_and_verify_clipboard(host::App& app, const std::string& text, spdlog::logger& log) {
  auto clipboard = app.services().get<host::Clipboard>();
  if (!clipboard) return common::fail("Clipboard not available");
  if (auto written = clipboard->write_text(text); !written) {
    log.error("🔴 Failed to write to clipboard: {}", written.error());
    return common::fail(written.error());
  }
  log.info("✓ Clipboard write initiated");
  for (int attempt = 1; attempt <= kVerifyAttempts; ++attempt) {
    std::this_thread::sleep_for(25ms);
    auto read = clipboard->read_text();
    if (!read) {
      log.debug("⏳ Clipboard attempt {}: read error: {}", attempt, read.error());
      continue;
    }
    // Only the exact text counts: pasting someone else's clipboard content would be worse than
    // failing.
    if (*read == text) {
      log.info("✓ Clipboard verified on attempt {} - exact match", attempt);
      return {};
    }
    log.debug("⏳ Clipboard attempt {}: has {} chars, expected {}", attempt, read->size(), text.size());
  }
  log.error("🔴 Clipboard verification timed out after 500ms");
  return common::fail(kClipboardUnverified);
}

// Hides the panel of `recording` and waits (at most 2 s) until the main thread has done it.
void hide_panel(const StopServices& s, std::optional<uint64_t> recording, spdlog::logger& log) {
  if (!s.panel) return;
  auto hidden = overlay::hide_overlay_and_ack(s.app, s.panel, {kCommandsTarget, "🔴 Failed to hide recording overlay: {}"},
                                              recording);
  bool acknowledged = hidden.wait_for(2s) == std::future_status::ready;
  if (acknowledged) {
    try {
      hidden.get();
    } catch (const std::future_error&) {
      acknowledged = false;  // the hand-off was dropped unrun
    }
  }
  if (acknowledged) log.info("✓ Overlay hidden, window should have focus");
  else log.error("⚠️ Timeout waiting for overlay to hide");
}

// A few words for the panel; the notification carries the whole message.
overlay::Failure describe_failure(const std::string& error) {
  if (error == kNoModel) return {"No speech model", error};
  if (error == kNoSoundFromMicrophone) return {"Microphone silent", error};
  if (error.starts_with("Failed to paste")) return {"Paste failed", error + ". The text is on the clipboard."};
  if (error == kClipboardUnverified) {
    return {.panel_text = "Not pasted: kept",
            .detail = "The clipboard did not hold the dictation when it was checked (another program may have copied "
                      "meanwhile), so nothing was pasted. The dictation is kept: choose \"" +
                      std::string(sys::kCopyLastDictationText) + "\" in Scrivlet's tray menu to put it on the clipboard.",
            .summary = "Dictation not pasted"};
  }
  if (error.starts_with(kMicrophoneStopped)) return {"Microphone stopped", error};
  return {"Dictation failed", error};
}

}  // namespace

std::string microphone_stopped(const std::string& reason, std::optional<std::string> delivered) {
  std::string text = fmt::format("{} ({}).", kMicrophoneStopped, reason);
  if (delivered) return text + " What was recorded before it stopped " + *delivered + ".";
  return text + " No speech was recorded before it stopped.";
}

common::Result<CaptureSnapshot> stop_capture(SharedHotkeyState& shared, spdlog::logger& log) {
  CaptureSnapshot snap;
  SCRIV_TRY(auto state, lock_state(shared));
  {
    SCRIV_TRY(auto recording, lock_value(state->is_recording));
    snap.was_recording = *recording;
    *recording = false;
  }
  if (auto samples = state->audio_buffer->lock()) state->capture->released((*samples)->size());
  log.info("🟠 Recording flag set to false");
  // The capture thread sees the flag within its 10 ms poll, then collects what the stream still
  // holds from before now and closes it. Bounded, so a stuck sound server cannot hold the stop.
  if (!state->capture->wait_ended(kCaptureEndLimit)) log.warn("⚠️ Audio capture did not end in time");
  SCRIV_TRY(auto buffer, lock_value(state->audio_buffer));
  {
    SCRIV_TRY(auto rate, lock_value(state->sample_rate));
    snap.sample_rate = *rate;
  }
  {
    SCRIV_TRY(auto channels, lock_value(state->channels));
    snap.channels = *channels;
  }
  {
    SCRIV_TRY(auto speech, lock_value(state->speech_detected));
    snap.speech = *speech;
  }
  snap.samples = *buffer;
  snap.length = Clock::now() - state->capture->began;
  snap.broken = state->capture->broken();
  return snap;
}

common::Result<std::string> deliver_text(host::App& app, const std::shared_ptr<overlay::PanelState>& panel,
                                         std::string text, spdlog::logger& log) {
  std::string pasted(common::trim(text));
  if (pasted.empty()) {
    log.info("🔇 The transcript is empty: nothing written to the clipboard, nothing pasted");
    return pasted;
  }
  // Whatever becomes of the paste, the text can be had again from the tray.
  if (auto kept = app.services().get<sys::LastDictation>()) kept->keep(pasted);
  // Paste keys pressed during a hold would reach the focused window with the hotkey's modifiers.
  // True when the hold outlasted the limit.
  auto hotkey = app.services().get<hotkey::DictationHotkey>();
  auto held_past_limit = [&] {
    if (!hotkey || !hotkey->held()) return false;
    log.info("⏳ The hotkey is held for a new recording: the paste waits for its release");
    return !hotkey->wait_while_held(kHeldHotkeyLimit);
  };
  auto leave_on_clipboard = [&] {
    log.warn("⚠️ The hotkey is still held: the text stays on the clipboard, no paste keys sent");
    return pasted;
  };
  const bool still_held = held_past_limit();
  log.info("📋 Writing to clipboard: {} chars", pasted.size());
  SCRIV_TRY_VOID(write_and_verify_clipboard(app, pasted, log));
  if (still_held) return leave_on_clipboard();

  auto paster = app.services().get<host::Paster>();
  auto wait_for_user = [&] {
    log.info("📋 No way to press the paste keys here: {}", host::ManualPaster::kHint);
    if (panel) overlay::show_hint_on_main_thread(app, panel, host::ManualPaster::kHint);
    return pasted;
  };
  // No route can press keys on this desktop (or the user refused it): the text waits on the
  // clipboard for the user.
  if (paster && !paster->presses_keys()) return wait_for_user();
  std::this_thread::sleep_for(100ms);
  // A new recording may have begun while the clipboard was written.
  if (held_past_limit()) return leave_on_clipboard();
  log.info("📋 Simulating paste");
  auto sent = sys::clipboard_paste(app);
  if (!sent) {
    // Refused in the dialog this very paste waited for.
    if (paster && paster->refused()) return wait_for_user();
    log.error("🔴 Failed to paste from clipboard: {}", sent.error());
    return common::fail("Failed to paste: " + sent.error());
  }
  if (!sent->hint.empty()) {
    // The keys went to a window the program cannot see and may not paste there.
    log.warn("⚠️ Paste keys sent ({}) without knowing the window: {}", sent->keys, sent->hint);
    if (panel) overlay::show_hint_on_main_thread(app, panel, sent->hint);
    return pasted;
  }
  log.info("✓ Paste completed");
  return pasted;
}

namespace {

// The part recorded before the microphone stopped was delivered: the user learns the rest is
// missing. Where the text waits on the clipboard the panel keeps its paste hint.
void tell_partial_dictation(const StopServices& s, std::optional<uint64_t> recording, const std::string& reason) {
  auto paster = s.app.services().get<host::Paster>();
  const bool keys = !paster || paster->presses_keys();
  overlay::report_failure(s.app, keys ? s.panel : nullptr, recording,
                          {.panel_text = "Microphone stopped",
                           .detail = microphone_stopped(reason, keys ? "was pasted" : "is on the clipboard"),
                           .summary = "Dictation cut short"});
}

// The stop itself; `recording` is the panel's number of the recording it ends.
common::Result<std::string> stop_and_dictate(const StopServices& s, ipc::TurnQueue::Turn* turn,
                                             std::optional<uint64_t>& recording) {
  auto log = common::logger(kCommandsTarget);
  auto overall = Clock::now();
  log->info("🟠 stop_hotkey_recording command called");

  if (turn) turn->wait();
  SCRIV_TRY(CaptureSnapshot snap, stop_capture(s.state, *log));
  if (s.panel) recording = s.panel->recordings.load();  // its start showed it before giving up the turn
  // Taken in the order the recordings ended, given back however this stop ends.
  std::shared_ptr<ipc::TurnQueue::Turn> paste_turn = s.paste_order ? s.paste_order->take() : nullptr;
  if (turn) turn->done();
  // The scratch warmed at the start goes back however this stop ends: after the transcription below,
  // or here when there is nothing to transcribe.
  Cell<bool> is_recording;
  {
    SCRIV_TRY(auto state, lock_state(s.state));
    is_recording = state->is_recording;
  }
  struct ReleaseAtEnd {
    GuardedProcessor& guarded;
    const Cell<bool>& is_recording;
    ~ReleaseAtEnd() {
      if (auto processor = guarded.lock()) release_processor_memory(**processor, is_recording);
    }
  } release_at_end{s.processor, is_recording};

  if (auto tray = sys::update_tray_icon(s.app, false); !tray) log->error("🔴 Failed to update tray icon: {}", tray.error());
  // While the words are worked out the panel stays up and says so; it goes before the paste. A
  // stop with nothing recording leaves it alone: it may be telling why the start failed.
  if (s.panel && snap.was_recording && snap.speech && !snap.samples.empty()) {
    overlay::show_transcribing_on_main_thread(s.app, s.panel, *recording);
  } else if (snap.was_recording) {
    hide_panel(s, recording, *log);
  }

  if (!snap.was_recording) {
    // A stop without a running recording must not paste the previous dictation again.
    log->info("ℹ️ No recording in progress, nothing to transcribe");
    return std::string();
  }
  if (snap.broken && (snap.samples.empty() || !snap.speech)) {
    return common::fail(microphone_stopped(*snap.broken, std::nullopt));
  }
  if (snap.samples.empty() && snap.length >= kSilentMicrophoneAfter) {
    log->warn("⚠️ No audio arrived from the microphone during the recording");
    return common::fail(kNoSoundFromMicrophone);
  }
  if (!snap.speech) {
    log->info("🔇 No speech detected, skipping transcription");
    return std::string();
  }
  if (snap.samples.empty()) {
    log->warn("⚠️ No audio data recorded");
    return common::fail("No audio data recorded");
  }
  uint32_t rate = snap.sample_rate;
  uint16_t channels = std::max<uint16_t>(snap.channels, 1);
  log->info("🟠 Captured {} samples ({:.2f}s at {}Hz, {} channels)", snap.samples.size(),
            static_cast<float>(snap.samples.size()) / static_cast<float>(rate * channels), rate, snap.channels);

  std::vector<int16_t> mono;
  if (channels > 1) {
    mono.reserve(snap.samples.size() / channels);
    for (size_t i = 0; i < snap.samples.size(); i += channels) mono.push_back(snap.samples[i]);
  } else {
    mono = std::move(snap.samples);
  }
  auto trimmed = trim_silence(mono);
  log->info("🟠 Trimmed to {} samples ({:.2f}s)", trimmed.size(),
            static_cast<float>(trimmed.size()) / static_cast<float>(rate));

  std::string engine = settings::kDefaultTranscriptionEngine;
  {
    SCRIV_TRY(auto settings, s.settings.lock());
    auto read = settings->get_transcription_engine();
    if (read) engine = *read;
    else log->warn("Could not get transcription engine, using default (whisper)");
  }
  log->info("🟣 Skipping WAV file (using direct audio processing)");
  log->info("🟠 Checking Whisper model...");
  auto config = s.app.paths().config_dir();
  if (!config) return common::fail("Failed to get data directory");
  fs::path models_dir = *config / "scrivlet" / "models";

  std::string transcript;
  {
    SCRIV_TRY(auto processor, s.processor.lock());
    SCRIV_TRY_VOID(ensure_model(*processor, s.settings, models_dir, engine, *log));

    log->info("🟠 Starting transcription with Whisper...");
    auto total = Clock::now();
    auto convert_start = Clock::now();
    std::vector<float> samples(trimmed.size());
    for (size_t i = 0; i < trimmed.size(); ++i) samples[i] = static_cast<float>(trimmed[i]) / 32768.0f;
    double convert_ms = ms_since(convert_start);

    auto resample_start = Clock::now();
    if (rate == 16000) {
      log->info("⚡ Audio already at 16kHz");
    } else {
      log->info("🔄 Resampling {}Hz → 16kHz", rate);
      auto resampled = audio::AudioProcessor::resample_audio(samples, rate, 16000);
      if (!resampled) {
        log->error("🔴 Resample failed: {}", resampled.error());
        return common::fail(resampled.error());
      }
      samples = std::move(*resampled);
    }
    double resample_ms = ms_since(resample_start);

    auto transcribe_start = Clock::now();
    auto text = processor->transcribe_audio_samples(samples);
    if (!text) {
      log->error("🔴 Whisper transcription failed: {}", text.error());
      return common::fail(text.error());
    }
    double transcribe_ms = ms_since(transcribe_start);
    double total_ms = ms_since(total);
    log->info("⏱️  TIMING BREAKDOWN:");
    log->info("   Convert i16→f32: {:.1f}ms", convert_ms);
    log->info("   Resample:        {:.1f}ms", resample_ms);
    log->info("   Transcribe:      {:.1f}ms", transcribe_ms);
    log->info("   TOTAL:           {:.1f}ms", total_ms);
    transcript = std::move(*text);
    release_processor_memory(*processor, is_recording);
    // The dictated words stay out of the log file: only their length is recorded.
    log->info("🟠 ✓✓✓ Transcription completed: {} chars", transcript.size());
  }

  SCRIV_TRY(std::string final_text, clean_up(transcript, s, *log));
  if (paste_turn) paste_turn->wait();
  hide_panel(s, recording, *log);
  SCRIV_TRY(std::string pasted, deliver_text(s.app, s.panel, std::move(final_text), *log));
  log->info("⏱️  OVERALL STOP COMMAND TIME: {:.1f}ms", ms_since(overall));
  if (snap.broken) {
    if (pasted.empty()) return common::fail(microphone_stopped(*snap.broken, std::nullopt));
    tell_partial_dictation(s, recording, *snap.broken);
  }
  return pasted;
}

}  // namespace

common::Result<std::string> stop_hotkey_recording(const StopServices& s, ipc::TurnQueue::Turn* turn) {
  std::optional<uint64_t> recording;
  auto result = stop_and_dictate(s, turn, recording);
  if (!result) overlay::report_failure(s.app, s.panel, recording, describe_failure(result.error()));
  return result;
}

}  // namespace hotkey_recording
