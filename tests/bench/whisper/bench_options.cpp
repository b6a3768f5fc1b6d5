/*
 * Turns whisper_bench's command line into an Options value and reads the process's memory and
 * processor time through getrusage. Arguments are consumed as name and value pairs, and the
 * combination is checked only after the last pair, because what is required depends on the mode.
 * Bad input is reported on stderr and returned as nullopt, which main turns into exit code 2. The
 * two measuring functions keep no state: one returns a peak, the other a running total that
 * callers subtract from a later reading.
 */
#include "bench_options.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <sstream>

namespace whisper::bench {

namespace {
void usage() {
  std::fprintf(stderr,
               "usage: whisper_bench [--mode engine|transcribe|gemm]\n"
               "                     (--model FILE | --generate tiny|base|small|medium|large\n"
               "                     [--type f32|f16|q8_0|q5_0|q5_1|q4_0|q4_1] [--keep FILE]) [--threads N] [--runs N]\n"
               "                     [--positions N] [--wav FILE] [--dump-mel FILE] [--dump-logits FILE]\n"
               "                     [--prompt id,id,...] [--temperature T] [--tokens yes|no]\n"
               "                     [--fallback yes|no]\n"
               "  engine: encoder window and decoder step; transcribe: whole transcriptions with the\n"
               "  dictation parameters (--runs calls after the first), --tokens yes prints their token ids\n");
}
}  // namespace

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Each option takes a value, so a name in last place, including a lone --help, ends in the
    // usage text.
    if (i + 1 >= argc) {
      usage();
      return std::nullopt;
    }
    const std::string v = argv[++i];
    try {
      if (a == "--mode") o.mode = v;
      else if (a == "--model") o.model = v;
      else if (a == "--generate") o.generate = v;
      else if (a == "--type") o.type = v;
      else if (a == "--keep") o.keep = v;
      else if (a == "--threads") o.threads = std::stoi(v);
      else if (a == "--runs") o.runs = std::stoi(v);
      else if (a == "--positions") o.positions = std::stoi(v);
      else if (a == "--wav") o.wav = v;
      else if (a == "--dump-mel") o.dump_mel = v;
      else if (a == "--dump-logits") o.dump_logits = v;
      else if (a == "--temperature") o.temperature = std::stof(v);
      else if (a == "--tokens" && (v == "yes" || v == "no")) o.token_ids = v == "yes";
      else if (a == "--fallback" && (v == "yes" || v == "no")) o.fallback = v == "yes";
      else if (a == "--prompt") {
        std::stringstream ss(v);
        // "1,2,3" gives three ids; an empty piece, as in "1,,2", makes stoi throw and is reported
        // below.
        for (std::string t; std::getline(ss, t, ',');) o.prompt.push_back(std::stoi(t));
      } else {
        usage();
        return std::nullopt;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "bad value for %s: %s\n", a.c_str(), v.c_str());
      return std::nullopt;
    }
  }
  // An unknown mode asks for no model here and is left for main to reject.
  const bool needs_model = o.mode == "engine" || o.mode == "transcribe";
  // The two empty() results are equal when both or neither of --model and --generate are given, so
  // exactly one is required. Zero runs is allowed only for transcribe, which still makes its first
  // call; the other modes divide by the number of runs.
  if ((needs_model && o.model.empty() == o.generate.empty()) || o.threads < 1 || o.runs < 0 ||
      (o.runs < 1 && o.mode != "transcribe") || o.positions < 1) {
    usage();
    return std::nullopt;
  }
  return o;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;  // kB on Linux
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Seconds times 1000 plus microseconds over 1000: 2 s and 500000 us give 2500 ms. Threads add
  // up, so four busy for 100 ms count as about 400 ms.
  return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1e3 +
         (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) / 1e3;
}

}  // namespace whisper::bench
