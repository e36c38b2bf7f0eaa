// Logging of the desktop client: one process-wide set-up at start.
//
// `init_logging` deletes old log files, opens the log file of the UTC day,
// starts the writer thread, builds the filter from SPDLOG_LEVEL (default
// "info,zavo=debug") and installs it for every target's logger
// (zavo_core::log) and for GLib's messages (target: the log domain, "glib"
// for a message without one). Every event that passes is written as one line
// to standard output and to the log file:
//
//   2025-03-01T12:00:00.123456Z  INFO QuiloRuzorur::settings: message field=value
//
// The file output goes through a queue of at most 128,000 lines; a line that
// finds it full is dropped from the file (never from the console), so no
// logging thread waits for the disk. File names carry the UTC date and the
// writer moves to a new file at 00:00 UTC.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zavo_core/result.hpp"
#include "zavo_core/time.hpp"

namespace QuiloRuzorur {

namespace detail {
class LogFileWriter;
}

// Keeps the log writer thread alive. Releasing it writes out what is queued
// (waiting a bounded time) and ends the thread; lines logged afterwards do
// not reach the file. Move-only.
class LogWriterGuard {
 public:
  explicit LogWriterGuard(std::shared_ptr<detail::LogFileWriter> writer);
  LogWriterGuard(LogWriterGuard&&) noexcept;
  LogWriterGuard& operator=(LogWriterGuard&&) noexcept;
  LogWriterGuard(const LogWriterGuard&) = delete;
  LogWriterGuard& operator=(const LogWriterGuard&) = delete;
  ~LogWriterGuard();

  // Lines that found the queue full and were dropped from the file.
  [[nodiscard]] std::size_t dropped_lines() const;

 private:
  std::shared_ptr<detail::LogFileWriter> writer_;
};

// What the set-up reads from its surroundings; `logging_options()` fills it
// from the process environment.
struct LoggingOptions {
  std::filesystem::path log_dir;           // <app data>/logs
  std::optional<std::string> filter_text;  // SPDLOG_LEVEL, none when unset or not UTF-8
  bool colors = true;                      // false when NO_COLOR is set and not empty
  const zavo_core::time::Clock* clock =
      nullptr;  // file dates, rotation, clean-up; system clock when null
  std::FILE* console = stdout;
  std::size_t queue_lines = 128'000;
};

[[nodiscard]] LoggingOptions logging_options();

// The file name of a UTC day: "quiloconnect.log.2025-03-01".
[[nodiscard]] std::string log_file_name(zavo_core::time::Timestamp when);

// Steps of `init_logging` without the process-wide GLib writer and without
// ending the process: removes old files, opens the file, starts the writer,
// installs sinks and filter for zavo_core::log. Errors carry the fatal texts
// ("initializing rolling file appender failed: ...").
[[nodiscard]] zavo_core::Result<LogWriterGuard> start_logging(const LoggingOptions& options);

// The start-up's call: `start_logging(logging_options())`, the default logger
// set to the target "QuiloRuzorur", and GLib's messages routed through the
// same filter. Call once, first thing on the main thread. A failure, or a
// second call in the process ("failed to set global default subscriber"), is
// written to standard error and ends the process with exit status 101.
[[nodiscard]] LogWriterGuard init_logging();

}  // namespace QuiloRuzorur
