// Passkeys, the program's side: runs one native ceremony (zavo_passkey_run)
// and waits for its single report, at most five minutes.
//
//   auto outcome = passkey::run_ceremony(passkey::CeremonyKind::Registration,
//                                        options_json, anchor);
//   reply(passkey::bridge_result(outcome));   // {"success":true,"response":"..."}
//
// run_ceremony blocks its thread until the report or the time limit: call it
// from the blocking pool, never from the main thread, where the ceremony
// itself runs. A wait that times out leaves the native ceremony running; its
// late report is discarded and its context freed.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zavo_bridge/passkey.h"
#include "zavo_core/time.hpp"

namespace QuiloRuzorur::passkey {

enum class CeremonyKind { Registration, Assertion };

// What the native side reported: the credential JSON, or an error code and
// message. Each text is absent where the native side passed null.
struct CeremonyOutcome {
  std::optional<std::string> response;
  std::optional<std::string> error;
  std::optional<std::string> message;
  friend bool operator==(const CeremonyOutcome&, const CeremonyOutcome&) = default;
};

// The native entry and the clock of the wait; tests replace both.
struct CeremonyDeps {
  void (*run)(int, const char*, void*, zavo_passkey_cb, void*) = zavo_passkey_run;
  const zavo_core::time::Clock* clock = &zavo_core::time::system_clock();
  std::chrono::nanoseconds limit = std::chrono::seconds(300);
};

// Runs the ceremony over `anchor` (the calling window's native toplevel, or
// null). Options with a NUL byte fail at once without a native call.
[[nodiscard]] CeremonyOutcome run_ceremony(CeremonyKind kind, std::string_view options,
                                           void* anchor, const CeremonyDeps& deps = {});

// The native report callback; `context` is the report context that
// run_ceremony handed out. Any thread; only hands the outcome on and frees the
// context.
void on_ceremony_result(void* context, const char* response, const char* error,
                        const char* message) noexcept;

// PasskeyBridgeResult: success, then response, error and message where
// present, in this order.
[[nodiscard]] nlohmann::ordered_json bridge_result(const CeremonyOutcome& outcome);

}  // namespace QuiloRuzorur::passkey
