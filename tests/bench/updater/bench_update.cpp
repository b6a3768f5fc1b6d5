// Downloads, verifies and installs a large signed program from a local HTTPS server, and
// verifies the same bytes in memory alone; prints both throughputs and the peak memory, which
// must not grow with the program's size.
// Usage: bench_update [megabytes]   (default 256)
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/integration/models/https_server.hpp"
#include "tests/unit/updater/support/minisign_signer.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;

namespace {

// ru_maxrss is a high-water mark, in KiB on Linux, and it does not fall when memory is freed. The
// difference between two readings therefore shows only growth past the earlier peak.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  // mkdtemp overwrites the six X's in place, so the template has to be a writable string and not a
  // literal.
  std::string pattern = (fs::temp_directory_path() / "scrivlet-bench-update-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  fs::create_directories(dir / "served");

  test_support::MinisignKey key;
  std::string signature;
  {
    // Hashed while written, so that no step holds the whole program in memory.
    crypto_generichash_state hash;
    // No key and a 64-byte output; the length given here must match the digest size passed to the
    // final call below.
    crypto_generichash_init(&hash, nullptr, 0, 64);
    std::ofstream out(dir / "served" / "program", std::ios::binary);
    std::string block(1 << 20, '\x5a');
    for (uint64_t i = 0; i < megabytes; ++i) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      crypto_generichash_update(&hash, reinterpret_cast<const uint8_t*>(block.data()), block.size());
    }
    std::array<uint8_t, 64> digest;
    crypto_generichash_final(&hash, digest.data(), digest.size());
    // Signs the finished digest instead of the bytes, so the key never needs the whole program at
    // once.
    signature = key.sign_digest(digest, {.trusted_comment = "timestamp:1700000000\tfile:scrivlet\tversion:9.9.9"});
  }
  // Taken after the program is on disk, so the cost of making it is already part of the baseline.
  const long rss_before = peak_rss_kib();

  // Verification alone, over 1 MiB pieces in memory.
  {
    auto verifier = updater::minisign::Verifier::create(updater::minisign::parse_public_key(key.public_key_file()).value(),
                                                        updater::minisign::parse_signature(signature).value())
                        .value();
    // The same 0x5a fill as the blocks written to disk, in the same number, so the signature made
    // for the file also fits these bytes and no disk reads enter the timing.
    std::vector<uint8_t> block(1 << 20, 0x5a);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < megabytes; ++i) verifier.update(block);
    // The comma expression prints the message and then yields 1 as the exit code.
    if (!verifier.finish()) return std::fprintf(stderr, "verification failed\n"), 1;
    const double s = since(start);
    std::printf("verify only: %llu MiB in %.2f s: %.1f MiB/s\n", static_cast<unsigned long long>(megabytes), s,
                megabytes / s);
  }

  test_support::HttpsServer server(dir / "served");
  // The manifest can only be built once the server exists, because the program's URL contains the
  // server's base address.
  nlohmann::json manifest = {{"version", "9.9.9"},
                             {"platforms", {{std::string(updater::current_target()),
                                             {{"url", server.base("len") + "/program"}, {"signature", signature}}}}}};
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before check() requests it.
  std::ofstream(dir / "served" / "latest.json") << manifest.dump();
  auto up = updater::Updater::from_settings({.endpoint = server.base("len") + "/latest.json",
                                             .public_key = key.public_key_file(),
                                             .ca_file = test_support::HttpsServer::certificate().cert.string(),
                                             .install_path = dir / "scrivlet"})
                .value();
  auto update = up.check("0.8.2");
  // Both the outer result and the update inside it must hold a value before the dereference below.
  // The manifest's 9.9.9 is above the 0.8.2 passed in, so an update is expected.
  if (!update || !*update) return std::fprintf(stderr, "check failed\n"), 1;
  // Started after the check, so fetching the manifest is not counted.
  const auto start = std::chrono::steady_clock::now();
  size_t pieces = 0;
  // The progress callback only counts its calls, which keeps its own cost out of the throughput.
  auto done = (*update)->download_and_install([&](size_t, std::optional<uint64_t>) { ++pieces; }, [] {});
  const double s = since(start);
  if (!done) return std::fprintf(stderr, "install failed: %s\n", done.error().c_str()), 1;
  std::printf("download, verify and install: %llu MiB in %.2f s: %.1f MiB/s (%zu pieces)\n",
              static_cast<unsigned long long>(megabytes), s, megabytes / s, pieces);
  std::printf("peak RSS: %.1f MiB before, %.1f MiB after the install\n", rss_before / 1024.0, peak_rss_kib() / 1024.0);
  fs::remove_all(dir);
  return 0;
}
