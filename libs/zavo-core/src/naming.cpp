#include "zavo_core/naming.hpp"

#include <array>
#include <cstddef>

#include "zavo_core/text.hpp"

namespace zavo_core::naming {

namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMarkerCharacters = 6;

constexpr std::array<std::string_view, 22> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};
constexpr std::string_view kClockDevice = "CLOCK$";

// Characters no platform we sync with allows in a name.
bool is_forbidden_everywhere(char c) { return c == '\0' || c == '/' || c == ':' || c == '\\'; }

// Characters only Windows refuses.
bool is_forbidden_on_windows(char c) {
  return c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|';
}

bool is_control(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code >= 1 && code <= 31;
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

std::string control_character_label(char c) {
  return "Steuerzeichen 0x" + text::to_hex(std::string_view(&c, 1));
}

std::string windows_character_message(std::string_view what) {
  return "Dateiname enthält " + quoted(what) + " — unter Windows unzulässig";
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  // Every device name is ASCII, and no non-ASCII character upper-cases into
  // text made only of the letters and digits these names use (the few that
  // map to ASCII at all give I, S, F or "ST"), so an ASCII upper case gives
  // the same answer as the full Unicode one.
  if (stem.size() > kClockDevice.size()) return false;
  std::string upper(stem);
  for (char& c : upper) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == kClockDevice) return true;
  for (std::string_view device : kDeviceNames) {
    if (upper == device) return true;
  }
  return false;
}

std::optional<std::string> check_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    return "Dateiname ist leer oder ein Verzeichnisverweis";
  }
  if (name.size() > kMaxNameBytes) {
    return "Dateiname ist zu lang (" + std::to_string(name.size()) + " Bytes, maximal 255)";
  }
  if (is_reserved_device_name(name)) {
    return quoted(name) +
           " ist unter Windows ein reservierter Gerätename und kann dort nicht synchronisiert "
           "werden";
  }
  // Every character the rules name is ASCII, and no byte of a multi-byte
  // UTF-8 sequence is, so walking bytes finds the same first offender.
  for (char c : name) {
    if (is_forbidden_everywhere(c)) {
      return "Dateiname enthält das unzulässige Zeichen " + quoted(std::string_view(&c, 1));
    }
    if (is_forbidden_on_windows(c)) return windows_character_message(std::string_view(&c, 1));
    if (is_control(c)) return windows_character_message(control_character_label(c));
  }
  if (name.back() == ' ' || name.back() == '.') {
    return "Dateiname endet mit Punkt oder Leerzeichen — unter Windows unzulässig";
  }
  return std::nullopt;
}

std::string sanitize_for(std::string_view name, RuleSet rules) {
  std::string out(name);
  if (rules == RuleSet::MacOs) {
    for (char& c : out) {
      if (is_forbidden_everywhere(c)) c = '_';
    }
    return out;
  }
  for (char& c : out) {
    if (is_forbidden_everywhere(c) || is_control(c) || is_forbidden_on_windows(c)) c = '_';
  }
  if (out.empty()) return out;
  if (is_reserved_device_name(out)) out.insert(out.begin(), '_');
  if (out.back() == '.' || out.back() == ' ') out.back() = '_';
  return out;
}

std::string clash_marked_name(std::string_view name, std::string_view tag) {
  // Step back over whole UTF-8 characters so a marker never starts inside one.
  std::size_t start = tag.size();
  for (std::size_t taken = 0; start > 0 && taken < kMarkerCharacters; ++taken) {
    --start;
    while (start > 0 && is_utf8_continuation(tag[start])) --start;
  }
  const std::string_view marker = tag.substr(start);

  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    std::string out(name.substr(0, dot));
    out += " (";
    out += marker;
    out += ").";
    out += name.substr(dot + 1);
    return out;
  }
  std::string out(name);
  out += " (";
  out += marker;
  out += ')';
  return out;
}

}  // namespace zavo_core::naming
