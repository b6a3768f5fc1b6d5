// Command line of whisper_bench.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace whisper::bench {

struct Options {
  std::string mode = "engine";           // which benchmark to run
  std::filesystem::path model;           // model file, or empty with `generate`
  std::string generate;                  // "tiny", "base", ...: write a random-weight model of that size
  std::string type = "f16";              // weight type of a generated model
  std::filesystem::path keep;            // keep the generated model at this path
  int threads = 4;
  int runs = 3;                          // timed encoder runs after one warm-up
  int positions = 256;                   // decoder steps timed
  std::filesystem::path wav;             // clip for the log-mel (16 kHz mono 16-bit)
  std::filesystem::path dump_mel;        // write the clip's log-mel (float32, band-major)
  std::filesystem::path dump_logits;     // write the first-step logits of the clip (float32)
  std::vector<int32_t> prompt;           // first-step prompt; default: sot [, en, transcribe]
  std::optional<float> temperature;      // transcribe: first attempt's temperature (default: the app's 0.2)
  bool token_ids = false;                // transcribe: print each segment's token ids
  bool fallback = true;                  // transcribe: retry at higher temperatures (no: every call alike)
};

// Parses argv; prints usage and returns nullopt on bad input.
std::optional<Options> parse_options(int argc, char** argv);

// Peak resident memory of this process so far, in MB.
double peak_rss_mb();

// Processor time (user + system, all threads) of this process so far, in ms.
double cpu_ms();

}  // namespace whisper::bench
