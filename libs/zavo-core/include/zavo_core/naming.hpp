// Text rules for file names that cross between the service and the local disk.
//
// Pure functions on UTF-8 text held in std::string: they touch no disk, keep
// no state and allocate only their result, so any thread may call them. A NUL
// inside a name is a character like any other (and one the rules refuse),
// never the end of the name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zavo_core::naming {

// Which platform's rules a local name has to satisfy.
enum class RuleSet { MacOs, Windows };

// True when the part of `name` before its first '.' is, in upper case, one of
// the Windows device names CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, CLOCK$.
[[nodiscard]] bool is_reserved_device_name(std::string_view name);

// Nothing when `name` may be synchronised (a name that passes is valid on
// macOS and on Windows), else the German message telling the user why not.
[[nodiscard]] std::optional<std::string> check_name(std::string_view name);

// Turns a server name into one that can be created on the local disk under
// `rules`. Never fails; "", "." and ".." come back unchanged, so callers that
// build paths must keep those out themselves.
[[nodiscard]] std::string sanitize_for(std::string_view name, RuleSet rules);

// The name of a copy that has to live beside another file of the same name:
// the last six characters of `tag` in parentheses before the last extension,
// e.g. "Foto.JPG" with a ULID tag gives "Foto (W9Y0AB).JPG".
[[nodiscard]] std::string clash_marked_name(std::string_view name, std::string_view tag);

}  // namespace zavo_core::naming
