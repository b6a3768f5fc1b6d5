// Streams a large model file from a local HTTPS server into the models folder and prints the
// throughput and the process's peak memory, which must not grow with the file's size.
// Usage: bench_download [megabytes]   (default 512)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "https_server.hpp"
#include "models/downloader.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  testing_support::TempDir home;
  fs::create_directories(home / "served");
  {
    std::ofstream out(home / "served" / "bench.gguf", std::ios::binary);
    std::string block(1 << 20, '\x5a');
    block.replace(0, 4, "GGUF");  // the file's magic, checked before it takes the model's name
    for (uint64_t i = 0; i < megabytes; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  test_support::HttpsServer server(home / "served");
  auto downloader = models::ModelDownloader::create_in(home / "models",
                                                      {.ca_file = test_support::HttpsServer::certificate().cert.string(),
                                                       .base_url = server.base("len")})
                        .value();

  const long rss_before = peak_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  auto path = downloader->download_model({"bench.gguf", "https://hub.invalid/bench.gguf", "bench", megabytes << 20});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!path) {
    std::fprintf(stderr, "download failed: %s\n", path.error().c_str());
    return 1;
  }
  std::printf("downloaded %llu MiB in %.2f s: %.1f MiB/s\n", static_cast<unsigned long long>(megabytes), seconds,
              static_cast<double>(megabytes) / seconds);
  std::printf("peak RSS: %.1f MiB before, %.1f MiB after the download\n", rss_before / 1024.0,
              peak_rss_kib() / 1024.0);
  return 0;
}
