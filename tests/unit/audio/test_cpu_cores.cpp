/*
 * Checks the count of physical cores taken from cpuinfo text and the rule that turns a preferred
 * thread count and a core count into the number of threads.
 */
#include <gtest/gtest.h>

#include "audio/cpu_cores.hpp"

namespace audio {
namespace {

TEST(CpuCores, CountsDistinctPhysicalCores) {
  // Two sockets, two cores each, two hardware threads per core.
  std::string cpuinfo;
  // Core ids restart at 0 in the second socket, so cores are told apart by the socket and core
  // pair: 4 pairs, against 8 processors and 2 distinct core ids.
  int processor = 0;
  for (int socket = 0; socket < 2; ++socket)
    for (int core = 0; core < 2; ++core)
      for (int ht = 0; ht < 2; ++ht)
        cpuinfo += "processor\t: " + std::to_string(processor++) + "\nphysical id\t: " +
                   std::to_string(socket) + "\ncore id\t\t: " + std::to_string(core) +
                   "\nflags\t\t: fpu\n\n";
  EXPECT_EQ(count_physical_cores(cpuinfo), 4u);
  // Without the topology fields (some kernels and architectures) nothing is counted.
  EXPECT_EQ(count_physical_cores("processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\n"), 0u);
  // The real machine's count varies, so only the lower bound is checked.
  EXPECT_GE(physical_core_count(), 1u);
}

TEST(CpuCores, ThreadRule) {
  struct Case {
    std::optional<uint32_t> preferred;
    unsigned cores;
    unsigned expected;
  };
  // With no preference the result is the core count held between 1 and 4; a preference is held
  // between 1 and the core count, so 12 on 8 cores gives 8.
  for (const Case& c : {Case{std::nullopt, 8, 4}, Case{std::nullopt, 2, 2}, Case{std::nullopt, 0, 1},
                        Case{4, 8, 4}, Case{6, 8, 6}, Case{12, 8, 8}, Case{12, 16, 12}, Case{0, 8, 1}}) {
    EXPECT_EQ(transcription_thread_count(c.preferred, c.cores), c.expected)
        << "preferred " << c.preferred.value_or(0) << " cores " << c.cores;
  }
}

}  // namespace
}  // namespace audio
