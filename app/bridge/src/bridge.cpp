#include "quilo_ruzorur/bridge.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "embedded_js.hpp"

namespace QuiloRuzorur::bridge {

namespace {

// A JavaScript string literal: JSON's, ASCII only, so that no line or
// paragraph separator and no invalid byte reaches the script text.
std::string js_string(std::string_view value) {
  return nlohmann::json(std::string(value))
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

const std::string_view PASSKEY_ENTRIES = detail::kPasskeyEntries;

std::string init_script(std::string_view passkey_entries, std::string_view platform,
                        std::string_view version, bool is_dev) {
  const std::string platform_literal = js_string(platform);
  const std::array<std::pair<std::string_view, std::string>, 6> slots = {{
      {"@PASSKEY_ENTRIES@", std::string(passkey_entries)},
      {"@PLATFORM@", platform_literal},
      {"@VERSION@", js_string(version)},
      {"@IS_DEV@", is_dev ? "true" : "false"},
      {"@PLATFORM@", platform_literal},
      {"@PLATFORM@", platform_literal},
  }};
  const std::string_view text = detail::kBridgeTemplate;
  std::string script;
  script.reserve(text.size() + passkey_entries.size() + 64);
  std::size_t at = 0;
  for (const auto& [slot, value] : slots) {
    const std::size_t found = text.find(slot, at);
    // The template is fixed at build time; its test pins the six slots.
    if (found == std::string_view::npos) break;
    script.append(text.substr(at, found - at));
    script.append(value);
    at = found + slot.size();
  }
  script.append(text.substr(at));
  return script;
}

}  // namespace QuiloRuzorur::bridge
