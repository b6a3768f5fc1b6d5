#pragma once
// The program's updater: reads the release manifest at the configured endpoint, tells whether
// it announces a newer version, and downloads, verifies and installs that release.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "host/app.hpp"
#include "host/config/app_config.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace updater {

// Registered once at start-up as a service, built from the application configuration.
struct UpdaterSettings {
  std::string endpoint;    // HTTPS address of the release manifest
  std::string public_key;  // base64 of the minisign public-key file

  // Set only by tests: extra trust for a local server's self-signed certificate, and the file
  // an installation replaces (in production both stay empty: the system's certificate store,
  // and the running executable).
  std::string ca_file;
  std::filesystem::path install_path;

  // Limits of the program download: the whole of it, and a floor of 1 KiB/s over `stall_s`;
  // the file (ours is tens of megabytes) may not pass `max_download_bytes`.
  long download_timeout_s = 3600;
  long stall_s = 60;
  uint64_t max_download_bytes = 512ull << 20;

  static UpdaterSettings from_config(const host::config::UpdaterConfig& config) {
    return {.endpoint = config.endpoint, .public_key = config.public_key};
  }
};

// Called with each downloaded piece's length and the announced total length, if any.
using OnPiece = std::function<void(size_t length, std::optional<uint64_t> total)>;
using OnFinish = std::function<void()>;

class Update {
 public:
  const std::string& version() const { return version_; }
  const std::optional<std::string>& body() const { return body_; }
  const std::optional<ReleaseDate>& date() const { return date_; }

  // Downloads the release beside the file it replaces, calls `on_finish` once the last piece
  // arrived, verifies the signature and only then puts the new file in place.
  common::Status download_and_install(const OnPiece& on_piece, const OnFinish& on_finish) const;

 private:
  friend class Updater;
  std::string version_;
  std::optional<std::string> body_;
  std::optional<ReleaseDate> date_;
  PlatformRelease release_;
  minisign::PublicKey key_;
  UpdaterSettings settings_;
};

class Updater {
 public:
  // The updater of the registered settings; fails when none are registered or they are unusable.
  static common::Result<Updater> acquire(host::App& app);
  static common::Result<Updater> from_settings(UpdaterSettings settings);

  // nullopt when `current_version` is not older than the manifest's version.
  common::Result<std::optional<Update>> check(const std::string& current_version) const;

 private:
  Updater(UpdaterSettings settings, minisign::PublicKey key) : settings_(std::move(settings)), key_(key) {}
  UpdaterSettings settings_;
  minisign::PublicKey key_;
};

}  // namespace updater
