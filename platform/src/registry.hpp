// The domain registry file behind DomainManager: reading it, and changing it
// as one locked read-modify-write. Blocking; safe to call from any thread and
// any process at once.
//
// Format: a JSON object whose "domains" array lists the domains in order.
// Each entry has "identifier", "display_name" and "hidden"; optionally
// "user_visible_root" and "unsent_items" (paths) and "signals" (a count per
// container, "working_set" and "root"). Keys this code does not know are
// kept as they are when an entry is rewritten.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <tl/expected.hpp>

#include "zavo_platform/fileprovider.hpp"

namespace zavo_platform::fileprovider::registry {

using Json = nlohmann::ordered_json;

// The "domains" array of a registry, already checked entry by entry.
using Entries = Json;

// The entries of the registry; no file yet gives an empty list.
[[nodiscard]] tl::expected<Entries, Error> read(const std::filesystem::path& file);

// Locks the registry, reads it, lets `edit` change the entries and stores
// the result. When `edit` returns an error, nothing is written and that error
// is the result. The folder of `file` is created when missing.
using Edit = std::function<std::optional<Error>(Entries&)>;
[[nodiscard]] std::optional<Error> update(const std::filesystem::path& file, const Edit& edit);

// Entry helpers. `entry` is one checked element of Entries.
[[nodiscard]] const std::string& identifier_of(const Json& entry);
[[nodiscard]] Domain domain_of(const Json& entry);
[[nodiscard]] Json entry_of(const Domain& domain);
// The first entry with the identifier, or nullptr.
[[nodiscard]] Json* find(Entries& entries, std::string_view identifier);
[[nodiscard]] const Json* find(const Entries& entries, std::string_view identifier);
[[nodiscard]] std::optional<std::filesystem::path> path_field(const Json& entry,
                                                              std::string_view key);

[[nodiscard]] Error no_such_domain(std::string_view identifier);

}  // namespace zavo_platform::fileprovider::registry
