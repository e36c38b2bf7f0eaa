// The application's built-in configuration as the window shell and its plugins
// read it: identity, the window list, security, build, bundle and plugin
// settings. Built once at start from constants (see generated_context.hpp);
// nothing here is read from a file.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo_app_config/window_definition.hpp"
#include "zavo_core/result.hpp"
#include "zavo_core/version.hpp"

namespace QuiloRuzorur {

// A semantic version: major.minor.patch with optional pre-release and build
// metadata identifiers.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build_metadata;

  bool operator==(const SemanticVersion&) const = default;
  [[nodiscard]] std::string text() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly (no leading zeros, no
// empty identifiers).
[[nodiscard]] zavo_core::Result<SemanticVersion> parse_semantic_version(std::string_view text);

// The application's identity as the shell reports it.
struct PackageIdentity {
  std::string name;  // "Quilo Ruzorur"
  SemanticVersion version;
  std::string_view authors;       // empty
  std::string_view description;   // "Quilo Ruzorur desktop app"
  std::string_view package_name;  // "zavo-app"

  bool operator==(const PackageIdentity&) const = default;
};

struct SecuritySettings {
  std::optional<std::string> csp;                             // absent: no policy on built-in pages
  std::optional<std::string> dev_csp;                         // absent
  std::optional<std::map<std::string, std::string>> headers;  // absent
  std::vector<std::string> capabilities;                      // empty: already resolved into grants
  std::vector<std::string> asset_protocol_scope;              // empty
  bool asset_protocol_enabled = false;
  bool freeze_prototype = false;
  bool dangerous_disable_csp_modification = false;
  // No isolation layer between pages and the shell.

  bool operator==(const SecuritySettings&) const = default;
};

struct AppSection {
  std::vector<WindowDefinition> windows;
  SecuritySettings security;
  bool with_global_scripting_object = true;  // pages get the shell's global object
  bool macos_private_api = false;
  bool enable_gtk_app_id = false;

  bool operator==(const AppSection&) const = default;
};

struct BuildSettings {
  std::string dev_url;        // loopback, port 5173, path "/", checked as a URL
  std::string frontend_dist;  // "../ui/dist"
  std::vector<std::string> additional_watch_folders;
  bool remove_unused_commands = false;

  bool operator==(const BuildSettings&) const = default;
};

struct BundleSettings {
  bool active = true;
  std::vector<std::string> icon;             // packaging inputs, not embedded
  std::string macos_minimum_system_version;  // "10.13"
  bool use_local_tools_dir = false;
  bool create_updater_artifacts = false;

  bool operator==(const BundleSettings&) const = default;
};

// Plugin name -> the JSON value that plugin reads for itself. Only "updater"
// has an entry ("endpoints", "pubkey").
using PluginSettings = std::map<std::string, nlohmann::json, std::less<>>;

struct BuiltInConfiguration {
  std::optional<std::string> schema;
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSection app;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;

  bool operator==(const BuiltInConfiguration&) const = default;
};

// The application identifier, also the keychain service name and the prefix
// of file-provider domain identifiers.
inline constexpr std::string_view kAppIdentifier = "de.ferrix.quilo-connect-desktop";
inline constexpr std::string_view kProductName = "Quilo Ruzorur";
inline constexpr std::string_view kVersionText = zavo_core::version::kVersionText;

// Builds the configuration from constants. Fails only when a constant does not
// parse (the development server address).
[[nodiscard]] zavo_core::Result<BuiltInConfiguration> build_configuration();

}  // namespace QuiloRuzorur
