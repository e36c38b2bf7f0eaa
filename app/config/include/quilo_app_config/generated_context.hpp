// The generated application context: the one record that tells the window
// shell everything about the application that is fixed at build time. The
// start-up builds it once, on a helper thread with an 8 MiB stack
// (`build_generated_context_on_helper_thread`), and moves it whole into the
// shell before the run loop starts; nothing in it changes afterwards.
//
// Usage in the start-up:
//   QuiloRuzorur::GeneratedContext context =
//       QuiloRuzorur::build_generated_context_on_helper_thread(
//           QuiloRuzorur::settings_ui_assets());
//   shell_builder.run(std::move(context), ...);
#pragma once

#include <pthread.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "quilo_app_config/assets.hpp"
#include "quilo_app_config/configuration.hpp"
#include "quilo_app_config/permissions.hpp"
#include "quilo_app_config/window_definition.hpp"

namespace QuiloRuzorur {

// Static scripts that give pages the shell's global scripting object
// (`window.__QUILO__`) and the plugins' interfaces on it, in this order:
// core, autostart, clipboard, dialog, notification, opener, process, updater.
// The core script builds on the shell's per-page internal bridge
// (`window.__QUILO_INTERNALS__` with `invoke(cmd, args) -> Promise` and
// `transformCallback(fn, once) -> id`); the plugin scripts do nothing when
// `window.__QUILO__` is missing.
using GlobalScriptList = std::vector<std::string_view>;
[[nodiscard]] GlobalScriptList global_scripts();

struct GeneratedContext {
  BuiltInConfiguration configuration;
  PackageIdentity package_identity;
  std::optional<std::vector<std::uint8_t>> application_icon;  // absent
  std::optional<IconImage> default_window_icon;               // 32 by 32, static pixels
  std::optional<IconImage> tray_icon;                         // absent
  CommandAuthority command_authority;
  AssetProvider assets;
  std::optional<GlobalScriptList> global_scripts;

  bool operator==(const GeneratedContext& other) const;
};

// Builds the context from constants, with the given origin policy (the product
// passes kThisBuildOrigins). Fails only when a constant does not parse.
[[nodiscard]] zavo_core::Result<GeneratedContext> generate_context(const BuiltInAssets& assets,
                                                                   OriginPolicy policy);

// The body of the start-up's helper thread: builds the context from its own
// copy of the assets value with this build's origin policy.
[[nodiscard]] zavo_core::Result<GeneratedContext> build_generated_context(BuiltInAssets assets);

// How the helper thread is started: pthread_create, or a test's stand-in
// that fails the way the system can (EAGAIN with too many threads, say).
using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Runs `builder` on a helper thread with an 8 MiB stack and waits for it.
// When the thread cannot be created the result is the error "unable to create
// thread with 8MiB stack" with the system's error as its cause: the caller
// reports it and ends by returning, so that the log writer writes out what is
// queued. When the builder fails it writes one line to standard error
// ("generated context failed during creation: <reason>") and exits with
// status 101 at once.
using ContextBuilder = std::function<zavo_core::Result<GeneratedContext>()>;
[[nodiscard]] zavo_core::Result<GeneratedContext> run_context_builder_on_helper_thread(
    ContextBuilder builder, ThreadCreate create_thread = pthread_create);

// The start-up's call: `build_generated_context` on the helper thread.
[[nodiscard]] zavo_core::Result<GeneratedContext> build_generated_context_on_helper_thread(
    BuiltInAssets assets);

}  // namespace QuiloRuzorur
