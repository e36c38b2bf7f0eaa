// Log targets, the event filter, and the one place where a target's spdlog
// logger is made.
//
// Every module logs through `logger(target)`, the target being the module's
// name ("zavo_sync::engine", "QuiloRuzorur::settings"):
//
//   zavo_core::log::logger("zavo_sync::engine")->debug("poll done cursor={}", cursor);
//
// The desktop client installs its outputs and its filter once at start
// (`install`); from then on a target's logger writes to those outputs at the
// level the filter gives that target. Before anything is installed a target's
// logger is a copy of spdlog's default logger, so the libraries and their
// tests log as plain spdlog would. A logger that someone registered with
// spdlog under the target's name first (a test capturing lines) is used as it
// is. Everything here is thread-safe.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo_core::log {

// One filter directive: events whose target begins with `target` (every
// target when it is empty) pass at `level` and more severe.
struct Directive {
  std::string target;
  spdlog::level::level_enum level = spdlog::level::trace;
  friend bool operator==(const Directive&, const Directive&) = default;
};

// Which events pass. The directive whose target is the longest prefix of an
// event's target decides; a directive without target comes last; when no
// directive matches, the event does not pass. A plain value.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // Reads a comma-separated list of directives: "level" or "target=level"
  // (a target alone lets everything of it pass). Levels are trace, debug,
  // info, warn, error and off in any case, or 0 (off) to 5 (trace). Empty
  // pieces are skipped, so "" gives a filter that lets nothing pass. Nothing
  // when any directive does not parse.
  [[nodiscard]] static std::optional<Filter> parse(std::string_view text);

  // The level from which events of `target` pass; off when none do.
  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;
  // The most verbose level that any directive lets pass; off when none.
  [[nodiscard]] spdlog::level::level_enum most_verbose() const;
  [[nodiscard]] const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target first
};

// The process-wide outputs and filter of every target's logger.
struct Config {
  std::vector<spdlog::sink_ptr> sinks;
  Filter filter;
};

// Replaces the process-wide configuration. Loggers this module made before
// are dropped from spdlog's registry and made anew on their next lookup;
// loggers registered by someone else stay as they are.
void install(Config config);

// Whether `install` has run in this process (and `uninstall` has not).
[[nodiscard]] bool installed();

// Back to the state before `install`: for tests that set logging up more than
// once in one process.
void uninstall();

// The logger of `target`, made on first use as described above.
[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Whether an event of `target` at `level` would be written.
[[nodiscard]] bool enabled(std::string_view target, spdlog::level::level_enum level);

// The debug form of a text or path in a log field: enclosed in double quotes,
// with backslash escapes for quotes, backslashes and control characters
// ("\n", "\t", "\r", "\0", others as "\u{1b}"). Bytes that are not UTF-8 show as
// U+FFFD.
[[nodiscard]] std::string quoted(std::string_view text);

// Longest piece of outside text (a request's field, a page's argument, a
// server's message) that goes into a log line. A peer that sends a megabyte
// must not write a megabyte of log, nor make every later line hard to read.
inline constexpr std::size_t kFieldLimit = 256;

// `text` as it may stand in a log field: unchanged when it is at most `limit`
// bytes; otherwise its first bytes, cut before a UTF-8 sequence that would
// not fit, followed by "…(+N bytes)", N being the bytes left out. Use it for
// every field whose text comes from outside the program.
[[nodiscard]] std::string bounded(std::string_view text, std::size_t limit = kFieldLimit);

}  // namespace zavo_core::log
