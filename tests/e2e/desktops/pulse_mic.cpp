// The private PulseAudio server with its real-time test microphone, for the Python desktop
// tests: prints "ready PULSE_SERVER" once the microphone delivers, and keeps the server until
// its standard input ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/support/pulse_server.hpp"

int main() {
  testing_support::PulseServer pulse({.microphone = true, .default_is_monitor = false, .rate = 48000});
  if (!pulse.ready()) {
    std::puts("unavailable");
    return 77;
  }
  std::printf("ready %s\n", std::getenv("PULSE_SERVER"));
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
