#include "quilo_ruzorur/logging.hpp"

#include <fcntl.h>
#include <glib.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "files.hpp"
#include "zavo_core/log.hpp"
#include "zavo_core/text.hpp"
#include "zavo_fs/private_dir.hpp"
#include "zavo_state/paths.hpp"

namespace QuiloRuzorur {

namespace fs = std::filesystem;
using zavo_core::time::Timestamp;

namespace {

constexpr std::string_view kFilePrefix = "quiloconnect.log";
constexpr const char* kDefaultFilter = "info,zavo=debug";
constexpr auto kMaxAge = std::chrono::seconds(604'800);
// How long releasing the guard waits for the queue to be written out.
constexpr auto kDrainWait = std::chrono::seconds(5);

std::string os_error_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// The UTC day holding `when` (time values reach back before 1970).
std::chrono::sys_days utc_day(Timestamp when) {
  const std::int64_t seconds = when.floor_seconds();
  std::int64_t days = seconds / 86'400;
  if (seconds % 86'400 < 0) --days;
  return std::chrono::sys_days{std::chrono::days{days}};
}

Timestamp next_day_start(Timestamp now) { return utc_day(now) + std::chrono::days(1); }

// Opens a log file for appending, created when missing. Logs name the
// user's files and accounts, so a file is the user's alone: created 0600,
// and a file an older version made wider is closed at every open.
int open_log_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

// The level in five characters, right-aligned, coloured when asked.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit LevelFlag(bool colors) : colors_(colors) {}

  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    std::string_view color;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE", color = "\x1b[35m";
        break;
      case spdlog::level::debug:
        name = "DEBUG", color = "\x1b[34m";
        break;
      case spdlog::level::info:
        name = " INFO", color = "\x1b[32m";
        break;
      case spdlog::level::warn:
        name = " WARN", color = "\x1b[33m";
        break;
      default:
        name = "ERROR", color = "\x1b[31m";
        break;
    }
    if (colors_) dest.append(color.data(), color.data() + color.size());
    dest.append(name.data(), name.data() + name.size());
    if (colors_) {
      constexpr std::string_view reset = "\x1b[0m";
      dest.append(reset.data(), reset.data() + reset.size());
    }
  }

  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>(colors_);
  }

 private:
  bool colors_;
};

std::unique_ptr<spdlog::formatter> line_formatter(bool colors) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*', colors);
  if (colors) {
    formatter->set_pattern("\x1b[2m%Y-%m-%dT%H:%M:%S.%fZ\x1b[0m %* \x1b[2m%n:\x1b[0m %v");
  } else {
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
  }
  return formatter;
}

// Standard output: one write per line, under the stream's own lock.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink(std::FILE* stream, bool colors) : stream_(stream) {
    set_formatter_(line_formatter(colors));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  }
  void flush_() override { std::fflush(stream_); }

 private:
  std::FILE* stream_;
};

}  // namespace

namespace detail {

// The file output's queue and its writer thread. Logging threads only copy a
// line into the queue; the writer thread alone opens, rotates and writes the
// files. Shared between the sink, the guard and the thread, so the thread can
// outlive a guard that stopped waiting for it.
class LogFileWriter {
 public:
  LogFileWriter(fs::path folder, const zavo_core::time::Clock& clock, std::size_t capacity)
      : folder_(std::move(folder)), clock_(clock), capacity_(capacity) {}

  ~LogFileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the file of the current UTC day; on failure creates the folder and
  // tries once more.
  zavo_core::Result<void> open_first() {
    const Timestamp now = clock_.now();
    const fs::path file = folder_ / log_file_name(now);
    fd_ = open_log_file(file);
    if (fd_ < 0) {
      if (auto created = zavo_fs::create_private_dirs(folder_); !created) {
        return fail("failed to create log directory: " + created.error().text());
      }
      fd_ = open_log_file(file);
      if (fd_ < 0) return fail("failed to create log file: " + os_error_text(errno));
    }
    next_rotation_ = next_day_start(now);
    return {};
  }

  void start(std::shared_ptr<LogFileWriter> self) {
    thread_ = std::thread([self = std::move(self)] { self->run(); });
  }

  // Never waits for the disk: a full queue drops the line.
  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (queue_.size() >= capacity_) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(line));
    }
    wake_.notify_one();
  }

  // Asks the thread to write what is queued and to end; waits a bounded
  // time for it.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    std::unique_lock lock(mutex_);
    const bool finished = done_.wait_for(lock, kDrainWait, [&] { return finished_; });
    lock.unlock();
    if (!thread_.joinable()) return;
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  [[nodiscard]] std::size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  static zavo_core::Result<void> fail(const std::string& cause) {
    return zavo_core::fail(
        zavo_core::error::Error::other("initializing rolling file appender failed: " + cause));
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty() && stopping_) break;
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      write(line);
      lock.lock();
    }
    finished_ = true;
    lock.unlock();
    done_.notify_all();
  }

  void write(const std::string& line) {
    const Timestamp now = clock_.now();
    if (now >= next_rotation_) {
      next_rotation_ = next_day_start(now);
      const int fd = open_log_file(folder_ / log_file_name(now));
      if (fd < 0) {
        const std::string text = "Couldn't create writer for logs: " + os_error_text(errno) + "\n";
        (void)!::write(STDERR_FILENO, text.data(), text.size());
      } else {
        ::close(fd_);
        fd_ = fd;
      }
    }
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the line is lost for the file
      written += static_cast<std::size_t>(n);
    }
  }

  const fs::path folder_;
  const zavo_core::time::Clock& clock_;
  const std::size_t capacity_;
  int fd_ = -1;  // the writer thread's, after open_first
  Timestamp next_rotation_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::string> queue_;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace detail

namespace {

// The log file output: formats on the logging thread, queues the line.
class QueuedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueuedFileSink(std::shared_ptr<detail::LogFileWriter> writer)
      : writer_(std::move(writer)) {
    set_formatter_(line_formatter(false));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    writer_->push(std::string(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  std::shared_ptr<detail::LogFileWriter> writer_;
};

// Removes entries of the log folder named like log files that were last
// modified before `cutoff`; a symbolic link is judged by its own time.
void remove_old_files(const fs::path& folder, Timestamp cutoff) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    const fs::path entry = it->path();
    const std::string name = zavo_core::text::lossy_utf8(entry.filename().native());
    if (name.compare(0, kFilePrefix.size(), kFilePrefix) != 0) continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    const Timestamp modified{std::chrono::seconds(st.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    if (modified < cutoff) (void)::unlink(entry.c_str());
  }
}

// Ends the process the way a start-up failure of logging must: the text on
// standard error, exit status 101, nothing else run.
[[noreturn]] void fatal(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(101);
}

spdlog::level::level_enum glib_level(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return spdlog::level::err;
  if (flags & G_LOG_LEVEL_WARNING) return spdlog::level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return spdlog::level::info;
  return spdlog::level::debug;
}

// GLib's messages (GTK, WebKit, ...) as events whose target is their log
// domain, through the same filter and outputs.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string domain;
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const auto text = [&] {
      const auto* value = static_cast<const char*>(fields[i].value);
      if (value == nullptr) return std::string();
      return fields[i].length < 0 ? std::string(value)
                                  : std::string(value, static_cast<size_t>(fields[i].length));
    };
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = text();
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = text();
  }
  auto logger = zavo_core::log::logger(domain.empty() ? "glib" : domain);
  logger->log(glib_level(flags), "{}", message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

LogWriterGuard::LogWriterGuard(std::shared_ptr<detail::LogFileWriter> writer)
    : writer_(std::move(writer)) {}
LogWriterGuard::LogWriterGuard(LogWriterGuard&&) noexcept = default;
LogWriterGuard& LogWriterGuard::operator=(LogWriterGuard&& other) noexcept {
  if (this != &other) {
    if (writer_) writer_->stop();
    writer_ = std::move(other.writer_);
  }
  return *this;
}
LogWriterGuard::~LogWriterGuard() {
  if (writer_) writer_->stop();
}

std::size_t LogWriterGuard::dropped_lines() const { return writer_ ? writer_->dropped() : 0; }

LoggingOptions logging_options() {
  LoggingOptions options;
  options.log_dir = zavo_state::paths::app_data_dir() / "logs";
  if (const char* filter = std::getenv("SPDLOG_LEVEL");
      filter != nullptr && zavo_core::text::is_utf8(filter)) {
    options.filter_text = filter;
  }
  const char* no_color = std::getenv("NO_COLOR");
  options.colors = no_color == nullptr || *no_color == '\0' || !zavo_core::text::is_utf8(no_color);
  return options;
}

std::string log_file_name(Timestamp when) {
  const std::chrono::year_month_day day{utc_day(when)};
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return std::string(kFilePrefix) + "." + date;
}

zavo_core::Result<LogWriterGuard> start_logging(const LoggingOptions& options) {
  const zavo_core::time::Clock& clock =
      options.clock != nullptr ? *options.clock : zavo_core::time::system_clock();
  // A failure here shows again when the file is opened.
  (void)zavo_fs::make_private_folder(options.log_dir);
  remove_old_files(options.log_dir, clock.now() - kMaxAge);

  auto writer = std::make_shared<detail::LogFileWriter>(
      options.log_dir, clock, std::max<std::size_t>(1, options.queue_lines));
  ZAVO_TRY_VOID(writer->open_first());
  try {
    writer->start(writer);
  } catch (const std::system_error& e) {
    return zavo_core::fail(zavo_core::error::Error::other(
        std::string("failed to spawn the non-blocking log writer's worker thread: ") + e.what()));
  }
  LogWriterGuard guard(writer);

  std::optional<zavo_core::log::Filter> filter;
  if (options.filter_text) filter = zavo_core::log::Filter::parse(*options.filter_text);
  if (!filter) filter = zavo_core::log::Filter::parse(kDefaultFilter);

  zavo_core::log::Config config;
  config.sinks.push_back(std::make_shared<ConsoleSink>(options.console, options.colors));
  config.sinks.push_back(std::make_shared<QueuedFileSink>(writer));
  config.filter = std::move(*filter);
  zavo_core::log::install(std::move(config));
  // Neither output reports its own failures.
  spdlog::set_error_handler([](const std::string&) {});
  return guard;
}

LogWriterGuard init_logging() {
  static std::atomic<bool> called{false};
  if (called.exchange(true) || zavo_core::log::installed()) {
    fatal(
        "failed to set global default subscriber: a global default trace dispatcher has "
        "already been set");
  }
  auto guard = start_logging(logging_options());
  if (!guard) fatal(guard.error().text());
  spdlog::set_default_logger(zavo_core::log::logger("QuiloRuzorur"));
  g_log_set_writer_func(glib_writer, nullptr, nullptr);
  return std::move(*guard);
}

}  // namespace QuiloRuzorur
