#include "models/downloader.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>

#include "common/log.hpp"
#include "models/catalogue.hpp"
#include "models/zip_extract.hpp"
#include "utils/file_utils.hpp"

namespace models {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::models::downloader";
constexpr uint64_t kProgressStep = 50ull * 1024 * 1024;

// The two language-model rows offered beside the transcription entries; their addresses are
// those of the catalogue's llama-1b and qwen-0.5b entries.
const ModelInfo kBuiltInRows[] = {
    {"Llama-3.2-1B-Instruct-Q4_K_M.gguf",
     "https://huggingface.co/bartowski/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q4_K_M.gguf",
     "Llama 3.2 1B (RECOMMENDED) - Optimized for text rewriting and grammar correction", 700'000'000},
    {"Qwen2.5-0.5B-Instruct-Q4_K_M.gguf",
     "https://huggingface.co/Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/main/qwen2.5-0.5b-instruct-q4_k_m.gguf",
     "Qwen2.5 0.5B - Ultra-lightweight option for basic text corrections", 350'000'000},
};

std::string reason_phrase(long status) {
  static const std::map<long, const char*> phrases = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {410, "Gone"}, {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = phrases.find(status);
  return it == phrases.end() ? std::to_string(status) : fmt::format("{} {}", status, it->second);
}

// A file written through its descriptor; closed (not synced) when dropped.
class OutFile {
 public:
  static std::optional<OutFile> create(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    return OutFile(fd);
  }
  OutFile(OutFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OutFile& operator=(OutFile&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write_all(const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Flushes the bytes to the disk and closes the file.
  bool sync_and_close() {
    bool ok = ::fsync(fd_) == 0;
    ok = ::close(std::exchange(fd_, -1)) == 0 && ok;
    return ok;
  }

 private:
  explicit OutFile(int fd) : fd_(fd) {}
  int fd_;
};

// How one streamed GET ended.
enum class FetchEnd {
  done,           // the body ended normally
  not_sent,       // no response arrived (address, connection, TLS, redirect to plain HTTP, ...)
  http_status,    // the final response's status is not 2xx
  create_failed,  // the destination could not be created
  read_failed,    // the body broke off
  write_failed,   // a chunk could not be written
};

struct FetchResult {
  FetchEnd end = FetchEnd::not_sent;
  long status = 0;
  uint64_t received = 0;        // body bytes written
  uint64_t before_failed = 0;   // count before the chunk whose write failed
  std::optional<OutFile> file;  // open after a successful fetch
};

// Streams the body of a GET into `destination`, which is created (emptied) only once a 2xx
// response has arrived. `on_chunk` sees the running count after each written chunk.
struct Fetch {
  Fetch(const DownloadSettings& settings, fs::path destination)
      : settings(settings), destination(std::move(destination)) {}

  const DownloadSettings& settings;
  fs::path destination;
  std::function<void(std::optional<uint64_t> declared_length)> on_headers;
  std::function<void(uint64_t count)> on_chunk;

  FetchResult result;
  CURL* curl = nullptr;
  bool headers_done = false;
  bool location_seen = false;

  static size_t header_cb(char* data, size_t size, size_t count, void* self_ptr) {
    auto& self = *static_cast<Fetch*>(self_ptr);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      self.location_seen = false;
    } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      self.location_seen = true;
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self.curl, CURLINFO_RESPONSE_CODE, &status);
      bool followed = status / 100 == 3 && self.location_seen;
      if (status / 100 == 1 || followed) return line.size();
      self.headers_done = true;
      self.result.status = status;
      if (status < 200 || status > 299) {
        self.result.end = FetchEnd::http_status;
        return 0;  // abort: nothing is created for an error response
      }
      curl_off_t length = -1;
      curl_easy_getinfo(self.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (self.on_headers)
        self.on_headers(length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
      self.result.file = OutFile::create(self.destination);
      if (!self.result.file) {
        self.result.end = FetchEnd::create_failed;
        return 0;
      }
    }
    return line.size();
  }

  static size_t write_cb(char* data, size_t size, size_t count, void* self_ptr) {
    auto& self = *static_cast<Fetch*>(self_ptr);
    size_t bytes = size * count;
    if (!self.result.file) return CURL_WRITEFUNC_ERROR;
    if (!self.result.file->write_all(data, bytes)) {
      self.result.end = FetchEnd::write_failed;
      self.result.before_failed = self.result.received;
      return CURL_WRITEFUNC_ERROR;
    }
    self.result.received += bytes;
    if (self.on_chunk) self.on_chunk(self.result.received);
    return bytes;
  }

  FetchResult run(const std::string& url) {
    curl = curl_easy_init();
    if (!curl) return std::move(result);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, settings.total_timeout_s);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_s);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, settings.keepalive_idle_s);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, settings.keepalive_idle_s);
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Fetch::header_cb);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Fetch::write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl = nullptr;
    if (rc == CURLE_OK) {
      // A response without headers (HTTP/0.9) never reached our check; refuse it.
      result.end = headers_done ? FetchEnd::done : FetchEnd::not_sent;
    } else if (result.end == FetchEnd::not_sent && headers_done) {
      result.end = FetchEnd::read_failed;
    }
    if (result.end != FetchEnd::done) result.file.reset();
    return std::move(result);
  }
};

std::string last_segment(std::string_view url) {
  auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  return std::string(url.substr(url.rfind('/') + 1));
}

double percent(uint64_t count, uint64_t total) {
  return total == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(total) * 100.0;
}

}  // namespace

struct ModelDownloader::State {
  fs::path models_dir;
  mutable std::mutex mutex;  // guards the fields below
  std::optional<std::string> base_url;
  DownloadSettings settings;
  mutable std::map<std::string, std::shared_future<common::Result<fs::path>>> running;

  std::string address_for(std::string_view url) const {
    std::lock_guard lock(mutex);
    if (!base_url) return std::string(url);
    std::string base = *base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + last_segment(url);
  }
  DownloadSettings download_settings() const {
    std::lock_guard lock(mutex);
    return settings;
  }
  // The model file itself: fetched into "<name>.tmp", synced, then renamed to its name.
  common::Status fetch_model_file(const ModelInfo& model) const;
};

ModelDownloader::ModelDownloader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ModelDownloader::~ModelDownloader() = default;

common::Result<std::shared_ptr<ModelDownloader>> ModelDownloader::create(const host::Paths& paths) {
  auto config = paths.config_dir();
  if (!config) return common::fail("Failed to get data directory");
  return create_in(*config / "scrivlet" / "models");
}

common::Result<std::shared_ptr<ModelDownloader>> ModelDownloader::create_in(fs::path models_dir) {
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return common::fail("Failed to create models directory");
  static const CURLcode curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (curl_ready != CURLE_OK) return common::fail("Failed to create HTTP client");
  auto state = std::make_unique<State>();
  state->models_dir = std::move(models_dir);
  if (const char* base = std::getenv("SCRIVLET_MODEL_BASE_URL"); base && *base) state->base_url = base;
  return std::shared_ptr<ModelDownloader>(new ModelDownloader(std::move(state)));
}

const fs::path& ModelDownloader::models_dir() const { return state_->models_dir; }

void ModelDownloader::set_base_url(std::optional<std::string> base_url) {
  std::lock_guard lock(state_->mutex);
  state_->base_url = std::move(base_url);
}

void ModelDownloader::set_download_settings(DownloadSettings settings) {
  std::lock_guard lock(state_->mutex);
  state_->settings = std::move(settings);
}

std::vector<ModelInfo> ModelDownloader::get_available_models() const {
  std::vector<ModelInfo> out;
  if (auto catalogue = ModelConfigManager::load_transcription_models()) {
    for (const auto& [id, entry] : *catalogue)
      out.push_back({entry.filename, entry.download_url, entry.description, uint64_t{entry.size_mb} * 1'000'000});
  } else {
    common::logger(kTarget)->warn("Failed to load transcription models from TOML");
  }
  out.insert(out.end(), std::begin(kBuiltInRows), std::end(kBuiltInRows));
  return out;
}

bool ModelDownloader::is_model_downloaded(std::string_view file_name) const {
  if (!utils::is_plain_file_name(file_name)) return false;
  std::error_code ec;
  const fs::path model_path = state_->models_dir / file_name;
  auto entry = ModelConfigManager::get_transcription_model_by_filename(file_name);
  if (entry && entry->encoder_filename) {
    bool main = fs::exists(model_path, ec);
    bool encoder = fs::exists(state_->models_dir / *entry->encoder_filename, ec);
    common::logger(kTarget)->debug("Checking transcription model '{}': main={}, encoder={}", file_name, main, encoder);
    return main && encoder;
  }
  return fs::exists(model_path, ec);
}

common::Status ModelDownloader::delete_model(std::string_view file_name) const {
  if (!utils::is_plain_file_name(file_name)) return {};
  auto log = common::logger(kTarget);
  std::error_code ec;
  const fs::path model_path = state_->models_dir / file_name;
  // unlink, never rmdir: a folder carrying the model's name is not removed as a model.
  if (fs::exists(fs::symlink_status(model_path, ec))) {
    if (::unlink(model_path.c_str()) != 0) return common::fail(std::strerror(errno));
    log->info("Deleted model: {}", file_name);
  }
  auto entry = ModelConfigManager::get_transcription_model_by_filename(file_name);
  if (entry && entry->encoder_filename && utils::is_plain_file_name(*entry->encoder_filename)) {
    const fs::path encoder = state_->models_dir / *entry->encoder_filename;
    if (fs::exists(fs::symlink_status(encoder, ec))) {
      fs::remove_all(encoder, ec);
      if (ec) return common::fail(ec.message());
      log->info("Deleted CoreML encoder: {}", *entry->encoder_filename);
    }
  }
  return {};
}

common::Result<bool> ModelDownloader::has_any_transcription_model() const {
  auto catalogue = ModelConfigManager::load_transcription_models();
  if (!catalogue) return common::fail("Failed to load transcription models: " + catalogue.error());
  auto log = common::logger(kTarget);
  for (const auto& [id, entry] : *catalogue) {
    if (is_model_downloaded(entry.filename)) {
      log->info("Found downloaded transcription model: {}", entry.filename);
      return true;
    }
  }
  log->info("No transcription models found");
  return false;
}

common::Result<fs::path> ModelDownloader::download_model(const ModelInfo& model) const {
  // One download per model: a second request joins the running one.
  std::promise<common::Result<fs::path>> promise;
  std::shared_future<common::Result<fs::path>> running;
  bool leader = false;
  {
    std::lock_guard lock(state_->mutex);
    auto found = state_->running.find(model.file_name);
    if (found != state_->running.end()) {
      running = found->second;
    } else {
      running = promise.get_future().share();
      state_->running.emplace(model.file_name, running);
      leader = true;
    }
  }
  if (!leader) return running.get();

  common::Result<fs::path> result = [&]() -> common::Result<fs::path> {
    SCRIV_TRY_VOID(state_->fetch_model_file(model));
    auto entry = ModelConfigManager::get_transcription_model_by_filename(model.file_name);
    if (entry && entry->encoder_url && entry->encoder_filename)
      SCRIV_TRY_VOID(download_coreml_encoder_from_url(*entry->encoder_url, *entry->encoder_filename));
    return state_->models_dir / model.file_name;
  }();
  {
    std::lock_guard lock(state_->mutex);
    state_->running.erase(model.file_name);
  }
  promise.set_value(result);
  return result;
}

common::Status ModelDownloader::State::fetch_model_file(const ModelInfo& model) const {
  auto log = common::logger(kTarget);
  const fs::path model_path = models_dir / model.file_name;
  std::error_code ec;
  if (fs::exists(model_path, ec)) {
    log->info("Model {} already exists, skipping download", model.file_name);
    return {};
  }
  log->info("Starting download of model: {}", model.file_name);
  const DownloadSettings settings = download_settings();
  fs::path tmp_path = model_path;
  tmp_path += ".tmp";

  uint64_t expected = model.size;
  Fetch fetch(settings, tmp_path);
  fetch.on_headers = [&](std::optional<uint64_t> declared) {
    // A declared length (0 included) wins; only a missing one falls back to the row's size.
    if (declared) expected = *declared;
  };
  fetch.on_chunk = [&](uint64_t count) {
    if (count % kProgressStep == 0 || count == expected)
      log->info("Downloaded {}/{} bytes ({:.1f}%)", count, expected, percent(count, expected));
  };
  FetchResult got = fetch.run(address_for(model.url));
  switch (got.end) {
    case FetchEnd::done: break;
    case FetchEnd::not_sent: return common::fail("Failed to send request");
    case FetchEnd::http_status: return common::fail("Failed to download model: HTTP " + reason_phrase(got.status));
    case FetchEnd::create_failed: return common::fail("Failed to create model file");
    case FetchEnd::read_failed:
      return common::fail(fmt::format("Failed to read chunk at {} bytes ({:.1f}% complete)", got.received,
                                      percent(got.received, expected)));
    case FetchEnd::write_failed: return common::fail(fmt::format("Failed to write chunk at {} bytes", got.before_failed));
  }
  if (got.received < expected) {
    log->warn("Download incomplete: got {} of {} bytes", got.received, expected);
    return common::fail(fmt::format("Download incomplete: got {} of {} bytes ({:.1f}%)", got.received, expected,
                                    percent(got.received, expected)));
  }
  if (!got.file->sync_and_close()) return common::fail("Failed to flush file");
  fs::rename(tmp_path, model_path, ec);
  if (ec) return common::fail(ec.message());
  log->info("Successfully downloaded model: {}", model.file_name);
  return {};
}

common::Status ModelDownloader::download_coreml_encoder_from_url(std::string_view url,
                                                                 std::string_view encoder_filename) const {
  auto log = common::logger(kTarget);
  const fs::path& dir = state_->models_dir;
  const fs::path encoder_path = dir / encoder_filename;
  std::error_code ec;
  if (fs::exists(encoder_path, ec)) {
    log->info("CoreML encoder {} already exists", encoder_filename);
    return {};
  }
  const fs::path archive_path = dir / (std::string(encoder_filename) + ".zip.tmp");
  log->info("Downloading CoreML encoder: {}", encoder_filename);

  const DownloadSettings settings = state_->download_settings();
  Fetch fetch(settings, archive_path);
  FetchResult got = fetch.run(state_->address_for(url));
  switch (got.end) {
    case FetchEnd::done: break;
    case FetchEnd::not_sent: return common::fail("Failed to download CoreML encoder");
    case FetchEnd::http_status:
      return common::fail("Failed to download CoreML encoder: HTTP " + reason_phrase(got.status));
    case FetchEnd::create_failed: return common::fail("Failed to create temp zip file");
    case FetchEnd::read_failed: return common::fail("Failed to read chunk");
    case FetchEnd::write_failed: return common::fail("Failed to write chunk");
  }
  if (!got.file->sync_and_close()) return common::fail("Failed to flush file");

  log->info("Extracting CoreML encoder...");
  // Unpacked beside the models, then moved into place whole: a folder under the encoder's
  // name always holds a complete encoder.
  const fs::path staging = dir / (std::string(encoder_filename) + ".extract.tmp");
  fs::remove_all(staging, ec);
  fs::create_directory(staging, ec);
  auto unpacked = extract_zip(archive_path, staging);
  if (unpacked && !fs::is_directory(fs::symlink_status(staging / encoder_filename, ec)))
    unpacked = std::unexpected(ZipFailure{ZipError::extract, "the archive holds no folder " + std::string(encoder_filename)});
  if (unpacked) {
    fs::rename(staging / encoder_filename, encoder_path, ec);
    if (ec) unpacked = std::unexpected(ZipFailure{ZipError::extract, ec.message()});
  }
  fs::remove_all(staging, ec);
  if (!unpacked) {
    log->warn("CoreML encoder archive refused: {}", unpacked.error().cause);
    switch (unpacked.error().kind) {
      case ZipError::open: return common::fail("Failed to open zip file");
      case ZipError::read_archive: return common::fail("Failed to read zip archive");
      case ZipError::extract: return common::fail("Failed to extract CoreML encoder");
    }
  }
  fs::remove(archive_path, ec);
  log->info("✓ CoreML encoder downloaded: {}", encoder_filename);
  return {};
}

}  // namespace models
