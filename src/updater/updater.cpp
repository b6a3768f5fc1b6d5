/*
 * Builds an updater from the registered settings, looks in the manifest for a newer release and
 * installs it. Control runs from acquire through from_settings to check, whose Update carries its
 * own key and settings and so does not need the Updater afterwards. Each downloaded piece goes
 * both to a staged file and to the signature verifier. The staged file is committed only after the
 * length, the signature and the signed version have all been accepted.
 */
#include "updater/updater.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "updater/http.hpp"
#include "updater/install.hpp"

namespace updater {

namespace {

constexpr size_t kMaxManifestBytes = 1 << 20;

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

http::Options http_options(const UpdaterSettings& settings) {
  return {.ca_file = settings.ca_file};
}

}  // namespace

common::Result<Updater> Updater::acquire(host::App& app) {
  auto settings = app.services().get<UpdaterSettings>();
  if (!settings) return common::fail("the updater is not configured");
  return from_settings(*settings);
}

common::Result<Updater> Updater::from_settings(UpdaterSettings settings) {
  if (!is_https(settings.endpoint))
    return common::fail(fmt::format("the update endpoint \"{}\" is not an HTTPS address", settings.endpoint));
  SCRIV_TRY(auto key, minisign::parse_public_key(settings.public_key));
  return Updater(std::move(settings), key);
}

common::Result<std::optional<Update>> Updater::check(const std::string& current_version) const {
  SCRIV_TRY(auto current, SemVer::parse(current_version));
  http::Options options = http_options(settings_);
  options.total_timeout_s = 60;
  options.accept = "application/json";
  SCRIV_TRY(auto text, http::get_text(settings_.endpoint, options, kMaxManifestBytes));
  SCRIV_TRY(auto manifest, parse_manifest(text));
  // An equal version also ends here, and since build is ignored, 1.2.3+b2 is not offered over
  // 1.2.3. Because this comes before the platform lookup, a manifest without this platform is an
  // error only when its version is newer.
  if (precedence(manifest.version, current) != std::strong_ordering::greater) return std::optional<Update>();

  auto release = manifest.platforms.find(current_target());
  if (release == manifest.platforms.end())
    return common::fail(fmt::format("the update manifest has no release for platform \"{}\"", current_target()));
  if (!is_https(release->second.url))
    return common::fail(fmt::format("the update address \"{}\" is not an HTTPS address", release->second.url));
  Update update;
  // Stored in canonical form, "v1.2.3" as "1.2.3", because download_and_install compares it as
  // text with the signed version.
  update.version_ = manifest.version.text();
  update.body_ = std::move(manifest.notes);
  update.date_ = manifest.pub_date;
  update.release_ = release->second;
  update.key_ = key_;
  update.settings_ = settings_;
  return std::optional<Update>(std::move(update));
}

common::Status Update::download_and_install(const OnPiece& on_piece, const OnFinish& on_finish) const {
  SCRIV_TRY(auto signature, minisign::parse_signature(release_.signature));
  // Copied out first, because the signature is moved into the verifier on the next step and the
  // comment is needed after the download.
  const std::string trusted_comment = signature.trusted_comment;
  SCRIV_TRY(auto verifier, minisign::Verifier::create(key_, std::move(signature)));
  std::filesystem::path target = settings_.install_path;
  if (target.empty()) {
    SCRIV_TRY(target, current_executable());
  }
  SCRIV_TRY(auto staged, StagedFile::create_beside(target));

  std::optional<uint64_t> announced;
  uint64_t received = 0;
  http::Options options = http_options(settings_);
  options.total_timeout_s = settings_.download_timeout_s;
  options.stall_timeout_s = settings_.stall_s;
  options.stall_floor = 1024;
  const uint64_t cap = settings_.max_download_bytes;
  SCRIV_TRY_VOID(http::get(release_.url, options,
                           [&](std::span<const uint8_t> piece, std::optional<uint64_t> total) -> common::Status {
                             // An accepted piece never takes `received` past `cap`, so the
                             // subtraction cannot wrap. With a cap of 100 and 90 received, a piece
                             // of 11 is refused before it is written.
                             if ((total && *total > cap) || piece.size() > cap - received)
                               return common::fail(fmt::format("the update is larger than {} bytes", cap));
                             SCRIV_TRY_VOID(staged.write(piece));
                             verifier.update(piece);
                             received += piece.size();
                             announced = total;
                             on_piece(piece.size(), total);
                             return {};
                           }));
  // Tells a cut-off transfer from a bad signature. Without an announced length this test is
  // skipped and the signature check decides.
  if (announced && received != *announced)
    return common::fail(fmt::format("the download ended after {} of {} bytes", received, *announced));
  on_finish();
  SCRIV_TRY_VOID(verifier.finish());
  // Only now is the trusted comment known to be ours: it must name the version offered, or a
  // genuine older release could be installed in its place.
  SCRIV_TRY(auto signed_as, signed_version(trusted_comment));
  if (signed_as.text() != version_)
    return common::fail(fmt::format("the update's signature is for version {}, not {}", signed_as.text(), version_));
  return staged.commit();
}

}  // namespace updater
