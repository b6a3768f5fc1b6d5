/*
 * Derives a decoding thread count from the processor listing. The parser walks the text line by
 * line, gathers the two ids of a block and stores them as a pair in a set, so hardware threads
 * sharing a core count once. The process-wide count parses the listing once and keeps the result.
 */
#include "audio/cpu_cores.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "common/text.hpp"

namespace audio {
namespace {

// The value of a "key : value" line when its key is `key`.
std::optional<std::string_view> field(std::string_view line, std::string_view key) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || common::trim(line.substr(0, colon)) != key)
    return std::nullopt;
  return common::trim(line.substr(colon + 1));
}

}  // namespace

unsigned count_physical_cores(std::string_view cpuinfo) {
  // Views into `cpuinfo`, which outlives them.
  std::set<std::pair<std::string_view, std::string_view>> cores;
  std::optional<std::string_view> physical, core;
  auto finish_block = [&] {
    // A block lacking either id adds nothing.
    if (physical && core) cores.emplace(*physical, *core);
    physical.reset();
    core.reset();
  };
  size_t pos = 0;
  while (pos <= cpuinfo.size()) {
    // Without a final newline, find returns npos; the min makes that the text's end, so pos then
    // passes size() and the loop stops.
    const size_t end = std::min(cpuinfo.find('\n', pos), cpuinfo.size());
    const std::string_view line = cpuinfo.substr(pos, end - pos);
    if (common::trim(line).empty()) {
      finish_block();  // a blank line ends one processor's block
    } else if (auto v = field(line, "physical id")) {
      physical = *v;
    } else if (auto c = field(line, "core id")) {
      core = *c;
    }
    pos = end + 1;
  }
  finish_block();
  return static_cast<unsigned>(cores.size());
}

unsigned physical_core_count() {
  static const unsigned count = [] {
    std::ifstream in("/proc/cpuinfo");
    std::stringstream text;
    text << in.rdbuf();
    unsigned n = in ? count_physical_cores(text.str()) : 0;
    // This may itself return 0, hence the max below.
    if (n == 0) n = std::thread::hardware_concurrency();
    return std::max(n, 1u);
  }();
  return count;
}

unsigned transcription_thread_count(std::optional<uint32_t> catalogue_threads, unsigned cores) {
  cores = std::max(cores, 1u);
  // A preference of 8 on 6 cores gives 6; a preference of 0 gives 1.
  if (catalogue_threads) return std::max(1u, std::min<unsigned>(*catalogue_threads, cores));
  return std::min(cores, 4u);
}

}  // namespace audio
