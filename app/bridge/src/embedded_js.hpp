// The JavaScript sources of app/bridge/js/, embedded by the build.
#pragma once

#include <string_view>

namespace QuiloRuzorur::bridge::detail {

// js/bridge.js without its leading comment: the template with its slots.
extern const std::string_view kBridgeTemplate;
// js/passkey_entries.js, without its final line break.
extern const std::string_view kPasskeyEntries;

}  // namespace QuiloRuzorur::bridge::detail
