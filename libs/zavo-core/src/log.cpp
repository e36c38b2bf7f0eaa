/*
 * Hands out spdlog loggers by target name, creating each on first request with the sinks and level
 * of the installed config, or as a clone of the default logger when there is none. Levels come
 * from a filter parsed from text such as "info,net=debug". The config and the names of the loggers
 * made here sit in one process-wide state behind a mutex; installing or uninstalling drops those
 * loggers, so that later requests build new ones. Two helpers shorten and quote text.
 */
#include "zavo_core/log.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <set>

#include "zavo_core/text.hpp"

namespace zavo_core::log {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Takes names in either case, or digits where a higher one means more output: 0 is off and 5 is
// trace. This runs opposite to spdlog's own numbering, so the digit must not be cast to its enum.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace" || lower == "5") return spdlog::level::trace;
  if (lower == "debug" || lower == "4") return spdlog::level::debug;
  if (lower == "info" || lower == "3") return spdlog::level::info;
  if (lower == "warn" || lower == "2") return spdlog::level::warn;
  if (lower == "error" || lower == "1") return spdlog::level::err;
  if (lower == "off" || lower == "0") return spdlog::level::off;
  return std::nullopt;
}

// A target is a module path: letters, digits, '_', '-', '.', ':'.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == ':' || static_cast<unsigned char>(c) >= 0x80;
  });
}

// The mutex guards both other fields. Recording the names lets forget_made leave alone the loggers
// that other code registered.
struct State {
  std::mutex mutex;
  std::optional<Config> config;
  std::set<std::string, std::less<>> made;  // names of loggers made here
};

State& state() {
  static State s;
  return s;
}

// Drops the loggers made here from spdlog's registry; the caller holds the lock.
void forget_made(State& s) {
  for (const auto& name : s.made) {
    // Dropping releases just the registry's reference. A caller that kept the pointer goes on
    // logging with the old sinks and level.
    auto existing = spdlog::get(name);
    // Leave the default logger in place: spdlog keeps it reachable anyway.
    if (existing && existing != spdlog::default_logger()) spdlog::drop(name);
  }
  s.made.clear();
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Longest target first; a later directive for the same target wins.
  std::vector<Directive> unique;
  // Walking backwards meets the last directive for a target first, so that one is kept:
  // "a=info,ab=warn,a=debug" leaves a=debug and ab=warn, which the sort then orders as ab, a.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(),
                            [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  // level_for returns the first match and so relies on this order. An empty target sorts last and
  // serves as the default.
  std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  directives_ = std::move(unique);
}

// Each piece between commas is a level, a target or target=level. Empty pieces are skipped, so
// empty text gives a filter that turns everything off, while one bad piece rejects the whole text.
std::optional<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> directives;
  while (true) {
    auto comma = text.find(',');
    auto piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      auto equals = piece.find('=');
      Directive d;
      if (equals == std::string_view::npos) {
        // The level is tried first, so a bare "info" or "3" sets the default and is not taken as a
        // target.
        if (auto level = parse_level(piece)) {
          d.level = *level;
        } else if (valid_target(piece)) {
          d.target = std::string(piece);
          d.level = spdlog::level::trace;
        } else {
          return std::nullopt;
        }
      } else {
        auto target = trim(piece.substr(0, equals));
        auto level = parse_level(trim(piece.substr(equals + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        d.target = std::string(target);
        d.level = *level;
      }
      directives.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(directives));
}

// Matches by plain prefix, with no separator needed: "net" also covers "network". With ab=warn and
// a=debug, "abc" gets warn, "ax" gets debug and "b" gets off.
spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) == d.target) return d.level;
  }
  return spdlog::level::off;
}

spdlog::level::level_enum Filter::most_verbose() const {
  // spdlog orders its levels from trace, the lowest, up to off, so the minimum is the most
  // verbose. Without directives the answer stays off.
  auto most = spdlog::level::off;
  for (const auto& d : directives_) most = std::min(most, d.level);
  return most;
}

void install(Config config) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Done under the same lock as the change of config, so no logger can be made from the old config
  // in between.
  forget_made(s);
  s.config = std::move(config);
}

bool installed() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.config.has_value();
}

void uninstall() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  forget_made(s);
  s.config.reset();
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  std::string name(target);
  // A logger already registered under this name is returned as it is, whoever made it; the filter
  // is not applied to it.
  if (auto existing = spdlog::get(name)) return existing;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Another thread may have registered the name while this one waited for the lock, and
  // register_logger throws on a duplicate.
  if (auto existing = spdlog::get(name)) return existing;
  std::shared_ptr<spdlog::logger> made;
  if (s.config) {
    made = std::make_shared<spdlog::logger>(name, s.config->sinks.begin(), s.config->sinks.end());
    made->set_level(s.config->filter.level_for(target));
    // The outputs decide themselves when to write to disk.
    made->flush_on(spdlog::level::off);
  } else {
    made = spdlog::default_logger()->clone(name);
  }
  spdlog::register_logger(made);
  s.made.insert(name);
  return made;
}

// Asking creates and registers the logger if it does not exist yet.
bool enabled(std::string_view target, spdlog::level::level_enum level) {
  return logger(target)->should_log(level);
}

// The limit counts bytes of the original text, and the note about the rest comes on top of it.
// "abécd" is 6 bytes; a limit of 3 falls inside the é, so the result is "ab…(+4 bytes)".
std::string bounded(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t kept = limit;
  // Back up over continuation bytes so that no character is split; a run of
  // them longer than a sequence can be is not UTF-8 anyway and is cut as is.
  for (std::size_t back = 0; back < 3 && kept > 0; ++back) {
    // text[kept] is the first byte to be dropped. It exists because the text is longer than the
    // limit, and if it starts a character the cut is clean.
    if ((static_cast<unsigned char>(text[kept]) & 0xC0) != 0x80) break;
    --kept;
  }
  if ((static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) kept = limit;
  std::string out(text.substr(0, kept));
  out += "\xE2\x80\xA6(+";  // "…"
  out += std::to_string(text.size() - kept);
  out += " bytes)";
  return out;
}

std::string quoted(std::string_view text) {
  // Made valid first, so invalid bytes follow the one rule of lossy_utf8.
  const std::string valid = text::lossy_utf8(text);
  std::string out = "\"";
  // Bytes of a multi-byte character are all 0x80 or above, so they match no case below and pass
  // through unchanged.
  for (const char byte : valid) {
    const auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      // Doubled so that a backslash followed by n in the text differs from an escaped newline.
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += byte;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zavo_core::log
