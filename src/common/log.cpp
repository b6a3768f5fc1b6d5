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
#include "common/regular_file.hpp"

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

// A flood of lines from one target (a page calling a command by the hundred thousand, a desktop
// service sending events in a loop) would rotate the whole earlier log away. Each target may write
// `kWarningBurst` warnings and as many errors, and `info_bytes` of lines below those, per `kWindow`;
// the rest are counted and reported in one line when the window ends.
class LineThrottle {
 public:
  static constexpr size_t kWarningBurst = 50;
  static constexpr auto kWindow = std::chrono::seconds(60);

  explicit LineThrottle(size_t info_bytes) : info_bytes_(info_bytes) {}

  // True when the line may be written. `report` receives the lines that say what was held back.
  bool admit(const spdlog::details::log_msg& msg, const std::function<void(const spdlog::details::log_msg&)>& report) {
    report_ended_windows(msg.time, report);
    const bool warning = msg.level >= spdlog::level::warn;
    if (!warning && info_bytes_ == 0) return true;
    // Lines below warnings share one budget per target; their report goes out as info.
    const auto level = warning ? msg.level : spdlog::level::info;
    auto& window = windows_[{std::string(msg.logger_name.data(), msg.logger_name.size()), level}];
    if (window.used == 0 && window.held == 0) window.start = msg.time;
    const size_t cost = warning ? 1 : msg.payload.size() + kLineOverhead;
    const size_t budget = warning ? kWarningBurst : info_bytes_;
    if (window.held == 0 && window.used + cost <= budget) {
      window.used += cost;
      return true;
    }
    ++window.held;
    return false;
  }

 private:
  static constexpr size_t kLineOverhead = 40;  // the time, target and level before each line
  struct Window {
    spdlog::log_clock::time_point start;
    size_t used = 0, held = 0;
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

  size_t info_bytes_;
  std::map<std::pair<std::string, spdlog::level::level_enum>, Window> windows_;
};

// The log folder and file, opened the way transcripts are read: never through a link, regular
// files only and without blocking, so a FIFO or a link planted at either name can neither stall
// start-up nor send our lines elsewhere. A file with a second name (a hard link) is replaced too:
// our lines would land in that other file. Past `max_bytes` it rotates, keeping `old_files` older
// files, all within the folder opened at the start.
class LogFile : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFile(int dir_fd, std::string name, FileLogLimits limits)
      : dir_fd_(dir_fd), name_(std::move(name)), limits_(limits), throttle_(limits.info_bytes_per_minute) {}
  ~LogFile() override {
    if (fd_ >= 0) ::close(fd_);
    ::close(dir_fd_);
  }

  // Opens (creating) the file; an entry of another kind at its name is replaced. Returns what was
  // replaced ("" for nothing), or the system's error text.
  std::expected<std::string, std::string> open() {
    std::string replaced;
    struct stat st {};
    if (::fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
      replaced = S_ISLNK(st.st_mode)    ? "a link"
                 : S_ISFIFO(st.st_mode) ? "a FIFO"
                 : S_ISREG(st.st_mode)  ? "a file with another name (a hard link)"
                                        : "a special file";
      if (::unlinkat(dir_fd_, name_.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
        return std::unexpected(fmt::format("{}: {}", name_, std::strerror(errno)));
    }
    auto fd = open_regular_file(name_, O_WRONLY | O_APPEND | O_CREAT, 0644, dir_fd_);
    if (!fd) return std::unexpected(fmt::format("{}: {}", name_, fd.error()));
    // A link made between the check and the opening still counts: the file must be ours alone.
    if (::fstat(*fd, &st) != 0 || st.st_nlink > 1) {
      ::close(*fd);
      return std::unexpected(fmt::format("{}: the file has another name", name_));
    }
    fd_ = *fd;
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
    for (size_t i = limits_.old_files; i > 0; --i) {
      const std::string from = Names::calc_filename(name_, i - 1), to = Names::calc_filename(name_, i);
      if (::renameat(dir_fd_, from.c_str(), dir_fd_, to.c_str()) != 0 && errno != ENOENT)
        ::unlinkat(dir_fd_, from.c_str(), 0);
    }
    if (limits_.old_files == 0) ::unlinkat(dir_fd_, name_.c_str(), 0);
    size_ = 0;
    (void)open();
  }

  int dir_fd_;
  std::string name_;
  FileLogLimits limits_;
  int fd_ = -1;
  size_t size_ = 0;
  LineThrottle throttle_;
};

// Opens the log folder (made when missing) without following a link at its name: a link there
// is replaced by a folder (removing it loses nothing). Returns the folder's descriptor and what
// was replaced ("" for nothing), or the system's error text.
std::expected<std::pair<int, std::string>, std::string> open_log_folder(const std::filesystem::path& dir) {
  std::string replaced;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    replaced = "a link";
    if (::unlink(dir.c_str()) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  return std::pair{fd, replaced};
}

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
  auto folder = open_log_folder(log_dir);
  if (!folder) return std::unexpected(folder.error());
  auto file = std::make_shared<LogFile>(folder->first, std::string(file_name), limits);
  auto opened = file->open();
  if (!opened) return std::unexpected(opened.error());
  file->set_pattern(kPattern);
  add_log_sink(file);
  if (!folder->second.empty())
    logger("app_lib")->warn("Replaced {} at the log folder's place with a new folder", folder->second);
  if (!opened->empty()) logger("app_lib")->warn("Replaced {} at the log file's place with a new log file", *opened);
  return {};
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().lines->add_sink(std::move(sink)); }

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().lines->remove_sink(sink); }

}  // namespace common
