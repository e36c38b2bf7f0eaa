// The bridge script that the web windows `main` and `login` install as their
// main-frame document-start script: the service's web application's view of
// the desktop (commands through the shell, page markers, self-provisioning
// of the sync token, the web-session heal trigger).
//
//   window.with_initialization_script(bridge::init_script(
//       bridge::PASSKEY_ENTRIES, "macos", "0.3.0", build::kDevelopmentBuild));
//
// The JavaScript lives in app/bridge/js/ and is embedded by the build.
#pragma once

#include <string>
#include <string_view>

namespace QuiloRuzorur::bridge {

// The members `passkeyCreate` and `passkeyGet` of `window.NativeQuiloApp`,
// as text that goes after its `share` member.
extern const std::string_view PASSKEY_ENTRIES;

// The complete bridge script: the template with the passkey entries placed
// as code, `platform` and `version` as JSON string literals and `is_dev` as
// `true` or `false`. Each slot is filled once, so a value that happens to
// contain a slot's name is never filled again. Any thread.
[[nodiscard]] std::string init_script(std::string_view passkey_entries, std::string_view platform,
                                      std::string_view version, bool is_dev);

}  // namespace QuiloRuzorur::bridge
