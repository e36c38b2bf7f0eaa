/*
 * Parses and prints semantic versions, and fills the built-in configuration from constants.
 * Parsing peels the text from the back: build metadata first, then the pre-release part, then the
 * three core numbers, and the first bad piece ends it with an error. The configuration takes its
 * version as plain text without running it through this parser.
 */
#include "quilo_app_config/configuration.hpp"

#include <algorithm>
#include <charconv>

#include "quilo_app_config/build_constants.hpp"
#include "zavo_core/url.hpp"

namespace QuiloRuzorur {

namespace {

using zavo_core::Result;
using zavo_core::error::Error;

// Where the settings UI's development server listens; the shipped program
// never loads from it.
constexpr std::string_view kDevServerAddress = "http://localhost:5173/";

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers rely on this to refuse doubled, leading or trailing separators.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    // For the last part `end` is npos, and the oversized count is cut by substr to what remains.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool is_numeric(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
  if (!is_numeric(text)) {
    return zavo_core::fail(Error::other("invalid " + std::string(what) + " number"));
  }
  // A lone "0" is a valid number, but "01" is refused.
  if (text.size() > 1 && text.front() == '0') {
    return zavo_core::fail(
        Error::other("invalid leading zero in " + std::string(what) + " version number"));
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits reach this point, so the conversion can fail only by overflow:
  // 18446744073709551615 passes and one more does not.
  if (error != std::errc() || end != text.data() + text.size()) {
    return zavo_core::fail(
        Error::other("value of " + std::string(what) + " version number exceeds u64"));
  }
  return value;
}

// Identifiers are non-empty runs of [0-9A-Za-z-]; numeric pre-release
// identifiers carry no leading zero.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> identifiers;
  for (std::string_view part : split(text, '.')) {
    const bool valid_characters =
        !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '-';
        });
    if (!valid_characters) {
      return zavo_core::fail(Error::other(pre_release ? "invalid pre-release identifier"
                                                      : "invalid build metadata identifier"));
    }
    // The rule spares build metadata and mixed identifiers: "1.0.0-01" is refused, while
    // "1.0.0+01" and "1.0.0-0a" are accepted.
    if (pre_release && is_numeric(part) && part.size() > 1 && part.front() == '0') {
      return zavo_core::fail(Error::other("invalid leading zero in pre-release identifier"));
    }
    identifiers.emplace_back(part);
  }
  return identifiers;
}

}  // namespace

std::string SemanticVersion::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // The first identifier brings the "-" and later ones a ".", so "rc" and "1" print as "-rc.1"; an
  // empty list prints nothing.
  for (size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  for (size_t i = 0; i < build_metadata.size(); ++i) {
    out += (i == 0 ? "+" : ".") + build_metadata[i];
  }
  return out;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view core = text;
  // The "+" must be looked for before the "-", because metadata may itself hold a dash:
  // "1.0.0+a-b" has the metadata "a-b" and no pre-release part. A bare trailing "+" fails, since
  // its one identifier is empty.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    ZAVO_TRY(build, parse_identifiers(core.substr(plus + 1), false));
    version.build_metadata = std::move(build);
    core = core.substr(0, plus);
  }
  // The cut is at the first dash, so later ones stay in the identifier: "1.0.0-a-b" has the single
  // pre-release identifier "a-b".
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    ZAVO_TRY(pre, parse_identifiers(core.substr(dash + 1), true));
    version.pre_release = std::move(pre);
    core = core.substr(0, dash);
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3) {
    return zavo_core::fail(Error::other("unexpected version text \"" + std::string(text) +
                                        "\", expected MAJOR.MINOR.PATCH"));
  }
  ZAVO_TRY(major, parse_number(numbers[0], "major"));
  ZAVO_TRY(minor, parse_number(numbers[1], "minor"));
  ZAVO_TRY(patch, parse_number(numbers[2], "patch"));
  version.major = major;
  version.minor = minor;
  version.patch = patch;
  return version;
}

Result<BuiltInConfiguration> build_configuration() {
  BuiltInConfiguration config;
  config.product_name = std::string(kProductName);
  config.main_binary_name = std::string(kProductName);
  config.version = std::string(kVersionText);
  config.identifier = std::string(kAppIdentifier);

  config.app.windows.push_back(settings_window_definition());
  config.app.with_global_scripting_object = true;

  // This is the one step here that can fail. The configuration stores the parsed address written
  // back as text, not the constant itself.
  ZAVO_TRY(dev_url, with_context(zavo_core::url::Url::parse(kDevServerAddress),
                                 "parsing the development server address"));
  config.build.dev_url = dev_url.str();
  config.build.frontend_dist = "../ui/dist";

  config.bundle.active = true;
  config.bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                        "icons/icon.icns", "icons/icon.ico"};
  config.bundle.macos_minimum_system_version = "10.13";

  // The braces build a JSON object because each inner pair starts with a string; the endpoints are
  // an array even though there is just one.
  config.plugins.emplace(
      "updater", nlohmann::json{{"endpoints", nlohmann::json::array({build::kUpdateFeedUrl})},
                                {"pubkey", build::kUpdaterPublicKey}});
  return config;
}

}  // namespace QuiloRuzorur
