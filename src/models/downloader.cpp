#include "models/downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>

#include "common/curl_library.hpp"
#include "common/log.hpp"
#include "models/catalogue.hpp"
#include "models/zip_extract.hpp"
#include "utils/file_utils.hpp"
#include "utils/posix_io.hpp"

namespace models {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::models::downloader";
constexpr uint64_t kProgressStep = 50ull * 1024 * 1024;
// An encoder is unpacked into "<encoder folder>.extract.tmp"; the encoder folders end ".mlmodelc".
constexpr std::string_view kStagingSuffix = ".extract.tmp";
bool is_staging_name(std::string_view name) {
  return name.ends_with(kStagingSuffix) && name.substr(0, name.size() - kStagingSuffix.size()).ends_with(".mlmodelc");
}
// Where a download lands before it becomes the file: "<model file>.tmp", "<encoder>.zip.tmp".
constexpr std::string_view kTempSuffix = ".tmp";
std::string temp_name(std::string_view file_name) { return std::string(file_name) + std::string(kTempSuffix); }
std::string archive_name(std::string_view encoder_filename) { return std::string(encoder_filename) + ".zip"; }
// Listed sizes are rounded (and a file may be re-published a little larger): a body may exceed
// its listing by this much before it counts as endless. Symmetric with the refusal below half.
uint64_t size_cap(uint64_t listed) { return listed * 2 + (16ull << 20); }
// Encoder archives have no listed size; the largest is about a gigabyte.
constexpr uint64_t kMaxEncoderArchiveBytes = 4ull << 30;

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

// A download's temporary file: "<name>.tmp" of a file this downloader fetches.
bool is_download_temporary(std::string_view name) {
  if (!name.ends_with(kTempSuffix)) return false;
  const std::string_view file = name.substr(0, name.size() - kTempSuffix.size());
  for (const auto& row : kBuiltInRows)
    if (row.file_name == file) return true;
  if (auto catalogue = ModelConfigManager::load_all())
    for (const auto& [id, entry] : *catalogue)
      if (entry.filename == file) return true;
  if (auto catalogue = ModelConfigManager::load_transcription_models())
    for (const auto& [id, entry] : *catalogue)
      if (entry.filename == file || (entry.encoder_filename && archive_name(*entry.encoder_filename) == file)) return true;
  return false;
}

// "404 Not Found": the registered reason phrase of the status, else the one the server's
// status line gave (HTTP/2 responses carry none), else the number alone.
std::string status_text(long status, std::string_view line_phrase) {
  static const std::map<long, const char*> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}};
  if (auto it = phrases.find(status); it != phrases.end()) return fmt::format("{} {}", status, it->second);
  if (!line_phrase.empty()) return fmt::format("{} {}", status, line_phrase);
  return std::to_string(status);
}

// The reason phrase of a status line ("HTTP/1.1 599 Custom Reason\r\n"), reduced to
// printable ASCII and cut short: it is the server's text and ends up in an error message.
std::string phrase_of_status_line(std::string_view line) {
  constexpr size_t kMaxPhrase = 64;
  size_t code = line.find(' ');
  size_t phrase = code == std::string_view::npos ? code : line.find(' ', code + 1);
  std::string out;
  if (phrase == std::string_view::npos) return out;
  for (char c : line.substr(phrase + 1)) {
    if (c == '\r' || c == '\n' || out.size() == kMaxPhrase) break;
    out += c >= 0x20 && c < 0x7f ? c : '?';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A file written through its descriptor; closed (not synced) when dropped.
class OutFile {
 public:
  // Creates the file afresh, never through a link (see utils::create_fresh_file).
  static std::optional<OutFile> create_fresh(const fs::path& path) {
    int fd = utils::create_fresh_file(path);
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

// A download's temporary file: removed when dropped unless it has taken its final name.
class TempFile {
 public:
  static std::optional<TempFile> create(fs::path path) {
    auto file = OutFile::create_fresh(path);
    if (!file) return std::nullopt;
    return TempFile(std::move(path), std::move(*file));
  }
  TempFile(TempFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)) {}
  TempFile& operator=(TempFile&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
      file_ = std::move(other.file_);
    }
    return *this;
  }
  ~TempFile() { remove(); }

  const fs::path& path() const { return path_; }
  bool write_all(const char* data, size_t size) { return file_ && file_->write_all(data, size); }
  bool sync_and_close() {
    bool ok = file_ && file_->sync_and_close();
    file_.reset();
    return ok;
  }
  // Renames the (closed) file to `final_path`; it is then no longer removed.
  std::error_code rename_to(const fs::path& final_path) {
    std::error_code ec;
    fs::rename(path_, final_path, ec);
    if (!ec) path_.clear();
    return ec;
  }

 private:
  TempFile(fs::path path, OutFile file) : path_(std::move(path)), file_(std::move(file)) {}
  void remove() {
    file_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  fs::path path_;
  std::optional<OutFile> file_;
};

// How one streamed GET ended.
enum class FetchEnd {
  done,           // the body ended normally
  not_sent,       // no response arrived (address, connection, TLS, redirect to plain HTTP, ...)
  http_status,    // the final response's status is not 2xx
  create_failed,  // the destination could not be created
  read_failed,    // the body broke off
  write_failed,   // a chunk could not be written
  too_large,      // the body is (or was announced) larger than the fetch allows
};

struct FetchResult {
  FetchEnd end = FetchEnd::not_sent;
  long status = 0;
  std::string reason;            // the final status line's reason phrase, if any
  std::string cause;             // libcurl's words for a transfer that failed
  uint64_t received = 0;         // body bytes written
  uint64_t before_failed = 0;    // count before the chunk whose write failed
  std::string head;              // the body's first bytes, for the file-kind check
  std::optional<TempFile> file;  // open after a successful fetch; removed on failure
};

constexpr size_t kHeadBytes = 8;

// Streams the body of a GET into `destination`, which is created afresh only once a 2xx
// response has arrived. `on_chunk` sees the running count after each written chunk.
struct Fetch {
  Fetch(const DownloadSettings& settings, fs::path destination)
      : settings(settings), destination(std::move(destination)) {}

  const DownloadSettings& settings;
  fs::path destination;
  std::function<void(std::optional<uint64_t> declared_length)> on_headers;
  std::function<void(uint64_t count)> on_chunk;
  // An endless or oversized body must not fill the disk: past this, the fetch ends.
  uint64_t max_bytes = UINT64_MAX;

  FetchResult result;
  const common::CurlLibrary* lib = nullptr;
  CURL* curl = nullptr;
  bool headers_done = false;
  bool location_seen = false;

  static size_t header_cb(char* data, size_t size, size_t count, void* self_ptr) {
    auto& self = *static_cast<Fetch*>(self_ptr);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      self.location_seen = false;
      self.result.reason = phrase_of_status_line(line);
    } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      self.location_seen = true;
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      self.lib->easy_getinfo(self.curl, CURLINFO_RESPONSE_CODE, &status);
      bool followed = status / 100 == 3 && self.location_seen;
      if (status / 100 == 1 || followed) return line.size();
      self.headers_done = true;
      self.result.status = status;
      if (status < 200 || status > 299) {
        self.result.end = FetchEnd::http_status;
        return 0;  // abort: nothing is created for an error response
      }
      curl_off_t length = -1;
      self.lib->easy_getinfo(self.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length >= 0 && static_cast<uint64_t>(length) > self.max_bytes) {
        self.result.end = FetchEnd::too_large;
        return 0;
      }
      if (self.on_headers)
        self.on_headers(length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
      self.result.file = TempFile::create(self.destination);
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
    if (bytes > self.max_bytes - self.result.received) {
      self.result.end = FetchEnd::too_large;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!self.result.file->write_all(data, bytes)) {
      self.result.end = FetchEnd::write_failed;
      self.result.before_failed = self.result.received;
      return CURL_WRITEFUNC_ERROR;
    }
    if (self.result.head.size() < kHeadBytes)
      self.result.head.append(data, std::min(bytes, kHeadBytes - self.result.head.size()));
    self.result.received += bytes;
    if (self.on_chunk) self.on_chunk(self.result.received);
    return bytes;
  }

  FetchResult run(const std::string& url) {
    auto library = common::curl_library();  // logs why when it cannot be loaded: no request is sent
    if (!library) return std::move(result);
    lib = *library;
    curl = lib->easy_init();
    if (!curl) return std::move(result);
    lib->easy_setopt(curl, CURLOPT_URL, url.c_str());
    lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    lib->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    lib->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib->easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    lib->easy_setopt(curl, CURLOPT_TIMEOUT, settings.total_timeout_s);
    lib->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_s);
    lib->easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    lib->easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, settings.keepalive_idle_s);
    lib->easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, settings.keepalive_idle_s);
    lib->easy_setopt(curl, CURLOPT_MAXAGE_CONN, 90L);
    lib->easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_bytes_per_s);
    lib->easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, settings.low_speed_time_s);
    lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!settings.ca_file.empty()) lib->easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
    lib->easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Fetch::header_cb);
    lib->easy_setopt(curl, CURLOPT_HEADERDATA, this);
    lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Fetch::write_cb);
    lib->easy_setopt(curl, CURLOPT_WRITEDATA, this);
    char error_buffer[CURL_ERROR_SIZE] = "";
    lib->easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    CURLcode rc = lib->easy_perform(curl);
    if (rc != CURLE_OK) result.cause = error_buffer[0] ? error_buffer : lib->easy_strerror(rc);
    lib->easy_cleanup(curl);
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

// What a model file must start with: the Whisper ggml header's magic (0x67676d6c, little
// endian), the GGUF magic, the bzip2 magic of a compressed tar archive.
struct FileKind {
  std::string_view name;
  std::string_view magic;
};

std::optional<FileKind> expected_kind(const ModelInfo& model) {
  auto entry = ModelConfigManager::get_transcription_model_by_filename(model.file_name);
  if (entry && entry->model_type == "whisper") return FileKind{"Whisper model", "lmgg"};
  if (model.file_name.ends_with(".gguf")) return FileKind{"GGUF model", "GGUF"};
  if (last_segment(model.url).ends_with(".tar.bz2")) return FileKind{"bzip2 archive", "BZh"};
  return std::nullopt;
}

// Why a complete body is still not the model, if it is not.
std::optional<std::string> refusal_of(const ModelInfo& model, const FetchResult& got) {
  // A body far below the catalogue's size is an error page or a stub, whatever length it declared.
  if (got.received < model.size / 2)
    return fmt::format("Download too small: got {} bytes of a model listed at {} bytes", got.received, model.size);
  auto kind = expected_kind(model);
  if (kind && !got.head.starts_with(kind->magic)) return fmt::format("Downloaded file is not a {}", kind->name);
  return std::nullopt;
}

}  // namespace

struct ModelDownloader::State {
  fs::path models_dir;
  DownloadSettings settings;
  mutable std::mutex mutex;  // guards `running`
  mutable std::map<std::string, std::shared_future<common::Result<fs::path>>> running;

  std::string address_for(std::string_view url) const {
    if (!settings.base_url) return std::string(url);
    std::string base = *settings.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + last_segment(url);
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

common::Result<std::shared_ptr<ModelDownloader>> ModelDownloader::create_in(fs::path models_dir,
                                                                             DownloadSettings settings) {
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return common::fail("Failed to create models directory");
  // What a kill cut short stays otherwise: a staging folder may hold a whole unpacked encoder, and
  // a download's temporary file (never resumed) a model's worth of bytes.
  if (size_t swept = utils::sweep_leftovers(models_dir, is_staging_name))
    common::logger(kTarget)->info("Removed {} unfinished encoder folders", swept);
  if (size_t swept = utils::sweep_leftovers(models_dir, is_download_temporary))
    common::logger(kTarget)->info("Removed {} unfinished downloads", swept);
  auto state = std::make_unique<State>();
  state->models_dir = std::move(models_dir);
  state->settings = std::move(settings);
  return std::shared_ptr<ModelDownloader>(new ModelDownloader(std::move(state)));
}

const fs::path& ModelDownloader::models_dir() const { return state_->models_dir; }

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

common::Result<std::vector<std::string>> ModelDownloader::list_downloaded_models() const {
  SCRIV_TRY(auto names, utils::FileUtils::list_files_in_dir(state_->models_dir));
  std::erase_if(names, [](const std::string& name) { return is_download_temporary(name); });
  return names;
}

bool ModelDownloader::is_model_downloaded(std::string_view file_name) const {
  if (!utils::is_plain_file_name(file_name)) return false;
  std::error_code ec;
  const fs::path model_path = state_->models_dir / file_name;
  auto entry = ModelConfigManager::get_transcription_model_by_filename(file_name);
  if (uses_coreml_encoder() && entry && entry->encoder_filename) {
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
      // Fixed wording. It names the first downloaded model of the catalogue, which only answers
      // "is any model there": the one dictation uses is logged where it is loaded.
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
  {
    std::lock_guard lock(state_->mutex);
    auto found = state_->running.find(model.file_name);
    if (found != state_->running.end()) {
      running = found->second;
    } else {
      state_->running.emplace(model.file_name, promise.get_future().share());
    }
  }
  if (running.valid()) return running.get();

  // However the download ends, its slot is released before those waiting learn the outcome,
  // so that a later request starts afresh.
  auto release_slot = [&] {
    std::lock_guard lock(state_->mutex);
    state_->running.erase(model.file_name);
  };
  try {
    common::Result<fs::path> result = [&]() -> common::Result<fs::path> {
      SCRIV_TRY_VOID(state_->fetch_model_file(model));
      auto entry = ModelConfigManager::get_transcription_model_by_filename(model.file_name);
      if (uses_coreml_encoder() && entry && entry->encoder_url && entry->encoder_filename)
        SCRIV_TRY_VOID(download_coreml_encoder_from_url(*entry->encoder_url, *entry->encoder_filename));
      return state_->models_dir / model.file_name;
    }();
    release_slot();
    promise.set_value(result);
    return result;
  } catch (...) {
    release_slot();
    promise.set_exception(std::current_exception());
    throw;
  }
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
  const fs::path tmp_path = models_dir / temp_name(model.file_name);

  uint64_t expected = model.size;
  Fetch fetch(settings, tmp_path);
  fetch.max_bytes = size_cap(model.size);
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
    case FetchEnd::not_sent: {
      // The user sees why (no network, name not found, certificate...), not only that it failed.
      std::string message = got.cause.empty() ? "Failed to send request" : "Failed to send request: " + got.cause;
      log->error("{} for {}", message, model.file_name);
      return common::fail(message);
    }
    case FetchEnd::http_status:
      return common::fail("Failed to download model: HTTP " + status_text(got.status, got.reason));
    case FetchEnd::create_failed: return common::fail("Failed to create model file");
    case FetchEnd::read_failed:
      return common::fail(fmt::format("Failed to read chunk at {} bytes ({:.1f}% complete)", got.received,
                                      percent(got.received, expected)));
    case FetchEnd::write_failed: return common::fail(fmt::format("Failed to write chunk at {} bytes", got.before_failed));
    case FetchEnd::too_large:
      log->warn("Download refused: larger than {} bytes", fetch.max_bytes);
      return common::fail(fmt::format("Download too large: more than {} bytes of a model listed at {} bytes",
                                      fetch.max_bytes, model.size));
  }
  if (got.received < expected) {
    log->warn("Download incomplete: got {} of {} bytes", got.received, expected);
    return common::fail(fmt::format("Download incomplete: got {} of {} bytes ({:.1f}%)", got.received, expected,
                                    percent(got.received, expected)));
  }
  if (auto refused = refusal_of(model, got)) {
    log->warn("{}", *refused);
    return common::fail(*refused);
  }
  if (!got.file->sync_and_close()) return common::fail("Failed to flush file");
  if (auto renamed = got.file->rename_to(model_path)) return common::fail(renamed.message());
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
  const fs::path archive_path = dir / temp_name(archive_name(encoder_filename));
  log->info("Downloading CoreML encoder: {}", encoder_filename);

  Fetch fetch(state_->settings, archive_path);
  fetch.max_bytes = kMaxEncoderArchiveBytes;
  FetchResult got = fetch.run(state_->address_for(url));
  switch (got.end) {
    case FetchEnd::done: break;
    case FetchEnd::not_sent: return common::fail("Failed to download CoreML encoder");
    case FetchEnd::http_status:
      return common::fail("Failed to download CoreML encoder: HTTP " + status_text(got.status, got.reason));
    case FetchEnd::create_failed: return common::fail("Failed to create temp zip file");
    case FetchEnd::read_failed: return common::fail("Failed to read chunk");
    case FetchEnd::write_failed: return common::fail("Failed to write chunk");
    case FetchEnd::too_large:
      return common::fail(fmt::format("Failed to download CoreML encoder: larger than {} bytes", fetch.max_bytes));
  }
  if (!got.file->sync_and_close()) return common::fail("Failed to flush file");

  log->info("Extracting CoreML encoder...");
  // Unpacked beside the models, then moved into place whole: a folder under the encoder's
  // name always holds a complete encoder.
  // The staging folder is made afresh and exclusively, like the temporary files.
  const fs::path staging = dir / (std::string(encoder_filename) + std::string(kStagingSuffix));
  fs::remove_all(staging, ec);
  std::expected<void, ZipFailure> unpacked;
  if (::mkdir(staging.c_str(), 0755) != 0)
    unpacked = std::unexpected(ZipFailure{ZipError::extract, std::strerror(errno)});
  else
    unpacked = extract_zip(archive_path, staging);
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
  got.file.reset();  // the archive is deleted
  log->info("✓ CoreML encoder downloaded: {}", encoder_filename);
  return {};
}

}  // namespace models
