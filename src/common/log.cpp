#include "common/log.hpp"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>

#include "common/debug_quote.hpp"

namespace common {
namespace {

constexpr const char* kPattern = "[%Y-%m-%d][%H:%M:%S][%n][%l] %v";

// Every line passes here on its way to the real sinks. Lines carry values from outside (page
// arguments, file names, a server's output): none may start a line of its own or make one of
// megabytes.
class SafeLines : public spdlog::sinks::dist_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string safe = log_safe(payload);
    if (safe == payload) return dist_sink::sink_it_(msg);
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(safe.data(), safe.size());
    dist_sink::sink_it_(copy);
  }
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<SafeLines> lines = std::make_shared<SafeLines>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_pattern(kPattern);
    lines->add_sink(out);
  }
};

// Warnings and errors a flood repeats (a page posting refused messages by the thousand) would
// rotate the whole earlier log away: each target may write `kBurst` of them per `kWindow`; the
// rest are counted and reported in one line when the window ends.
class WarningThrottle {
 public:
  static constexpr size_t kBurst = 50;
  static constexpr auto kWindow = std::chrono::seconds(60);

  // True when the line may be written. `report` receives the lines that say what was held back.
  bool admit(const spdlog::details::log_msg& msg, const std::function<void(const spdlog::details::log_msg&)>& report) {
    report_ended_windows(msg.time, report);
    if (msg.level < spdlog::level::warn) return true;
    auto& window = windows_[{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level}];
    if (window.count == 0) window.start = msg.time;
    if (window.count++ < kBurst) return true;
    ++window.held;
    return false;
  }

 private:
  struct Window {
    spdlog::log_clock::time_point start;
    size_t count = 0, held = 0;
  };

  void report_ended_windows(spdlog::log_clock::time_point now,
                            const std::function<void(const spdlog::details::log_msg&)>& report) {
    for (auto it = windows_.begin(); it != windows_.end();) {
      if (now - it->second.start < kWindow) {
        ++it;
        continue;
      }
      if (it->second.held > 0) {
        const std::string text = fmt::format("{} more lines of this level held back in the last {} s",
                                             it->second.held, std::chrono::seconds(kWindow).count());
        spdlog::details::log_msg line(now, {}, it->first.first, it->first.second, text);
        report(line);
      }
      it = windows_.erase(it);
    }
  }

  std::map<std::pair<std::string, spdlog::level::level_enum>, Window> windows_;
};

// The log file, opened the way transcripts are read: never through a link, regular files only and
// without blocking, so a FIFO or a link planted at its name can neither stall start-up nor send
// our lines elsewhere. Past `max_bytes` it rotates, keeping `old_files` older files.
class LogFile : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFile(std::filesystem::path path, FileLogLimits limits) : path_(std::move(path)), limits_(limits) {}
  ~LogFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens (creating) the file; an entry of another kind at its name is replaced. Returns what was
  // replaced ("" for nothing), or the system's error text.
  std::expected<std::string, std::string> open() {
    std::string replaced;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      replaced = S_ISLNK(st.st_mode) ? "a link" : S_ISFIFO(st.st_mode) ? "a FIFO" : "a special file";
      if (::unlink(path_.c_str()) != 0) return std::unexpected(fmt::format("{}: {}", path_.string(), std::strerror(errno)));
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd_ < 0) return std::unexpected(fmt::format("{}: {}", path_.string(), std::strerror(errno)));
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      return std::unexpected(fmt::format("{}: not a regular file", path_.string()));
    }
    size_ = static_cast<size_t>(st.st_size);
    return replaced;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!throttle_.admit(msg, [this](const spdlog::details::log_msg& line) { write_line(line); })) return;
    write_line(msg);
  }
  void flush_() override {}  // every line is written straight through

 private:
  void write_line(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (size_ > 0 && size_ + formatted.size() > limits_.max_bytes) rotate();
    if (fd_ < 0) return;
    const char* data = formatted.data();
    size_t left = formatted.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the line, never the program
      data += n;
      left -= static_cast<size_t>(n);
      size_ += static_cast<size_t>(n);
    }
  }

  // scrivlet.log → scrivlet.1.log → … → scrivlet.<old_files>.log, the oldest dropped.
  void rotate() {
    ::close(fd_);
    fd_ = -1;
    using Names = spdlog::sinks::rotating_file_sink_mt;
    const std::string base = path_.string();
    for (size_t i = limits_.old_files; i > 0; --i) {
      const std::string from = Names::calc_filename(base, i - 1), to = Names::calc_filename(base, i);
      if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) ::unlink(from.c_str());
    }
    if (limits_.old_files == 0) ::unlink(base.c_str());
    size_ = 0;
    (void)open();
  }

  std::filesystem::path path_;
  FileLogLimits limits_;
  int fd_ = -1;
  size_t size_ = 0;
  WarningThrottle throttle_;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers are used until exit
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(target), r.lines);
  lg->set_level(spdlog::level::info);
  lg->flush_on(spdlog::level::info);
  r.loggers.emplace(std::string(target), lg);
  return lg;
}

std::expected<void, std::string> init_file_logging(const std::filesystem::path& log_dir, std::string_view file_name,
                                                   FileLogLimits limits) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto file = std::make_shared<LogFile>(log_dir / file_name, limits);
  auto opened = file->open();
  if (!opened) return std::unexpected(opened.error());
  file->set_pattern(kPattern);
  add_log_sink(file);
  if (!opened->empty()) logger("app_lib")->warn("Replaced {} at the log file's place with a new log file", *opened);
  return {};
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().lines->add_sink(std::move(sink)); }

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().lines->remove_sink(sink); }

}  // namespace common
