/*
 * Runs the update cycle: build the updater, check the feed, ask the user, install, ask again,
 * restart. A delayed timer starts the first cycle, each cycle runs on the blocking pool, and its
 * end sets the timer for the next, so two scheduled cycles never overlap. A restart ends that
 * chain. check_once runs a single cycle on the caller's thread without any timer.
 */
#include "quilo_ruzorur/updater.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <optional>

#include "quilo_ruzorur/task_runtime.hpp"
#include "zavo_core/log.hpp"

namespace QuiloRuzorur::updater {
namespace {

using zavo_core::Result;

[[nodiscard]] std::shared_ptr<spdlog::logger> log() {
  return zavo_core::log::logger("QuiloRuzorur::updater");
}

std::string optional_text(std::optional<std::uint64_t> total) {
  return total ? "Some(" + std::to_string(*total) + ")" : "None";
}

// Done covers nothing offered, a declined install and a declined restart; all three lead to
// another cycle.
enum class CycleEnd { Done, Restarting };

Result<CycleEnd> cycle(const AppAccess& app) {
  // Built anew in each cycle, so a failure here is retried like any other.
  ZAVO_TRY(updater, app.build_updater());
  ZAVO_TRY(offered, updater.check());
  if (!offered) {
    log()->debug("no update available");
    return CycleEnd::Done;
  }
  const std::string version = offered->version;
  log()->info("update available version={}", version);

  const std::string first = "Quilo Ruzorur " + version +
                            " ist verfügbar (installiert: " + offered->current_version +
                            ").\nJetzt herunterladen und installieren?";
  if (!ask(app, "Update verfügbar", first, "Installieren", "Später")) {
    log()->info("update deferred by user version={}", version);
    return CycleEnd::Done;
  }

  ZAVO_TRY_VOID(updater.download_and_install(
      *offered,
      [](std::uint64_t chunk, std::optional<std::uint64_t> total) {
        log()->debug("update download progress chunk={} total={}", chunk, optional_text(total));
      },
      [] { log()->info("update download finished"); }));
  log()->info("update installed version={}", version);

  const std::string second = "Quilo Ruzorur " + version + " wurde installiert.\nJetzt neu starten?";
  // The new version stays installed. The running version is unchanged, so a later cycle may offer
  // the same update again.
  if (!ask(app, "Update installiert", second, "Neu starten", "Später")) return CycleEnd::Done;
  app.restart(updater.program_to_restart());
  return CycleEnd::Restarting;
}

// One cycle on the blocking pool; the next is timed from its end.
void run_cycle(std::shared_ptr<const AppAccess> app) {
  context::runtime()->spawn_blocking([app = std::move(app)] {
    auto end = cycle(*app);
    if (!end) {
      log()->warn("update check failed; retrying next cycle error={}", end.error().full_text());
    } else if (*end == CycleEnd::Restarting) {
      return;
    }
    // Reached after failures as well as after Done; the captured pointer keeps app alive until the
    // timer fires.
    context::runtime()->spawn_after(kCyclePause, [app] { run_cycle(app); });
  });
}

}  // namespace

void run(std::shared_ptr<const AppAccess> app) {
  context::runtime()->spawn_after(kFirstCycleDelay, [app = std::move(app)] { run_cycle(app); });
}

// Passes on failures only; a declined prompt counts as success.
Result<void> check_once(const AppAccess& app) {
  ZAVO_TRY(end, cycle(app));
  (void)end;
  return {};
}

// True only for a clear yes: a failed dialog and an exception both count as declining, so nothing
// is installed or restarted without consent.
bool ask(const AppAccess& app, std::string_view title, std::string_view message,
         std::string_view accept_label, std::string_view decline_label) {
  // The cycle already holds a thread of the blocking pool, so the prompt
  // waits on it directly; no task-pool worker is held meanwhile.
  try {
    auto answer = ask_blocking(app, std::string(title), std::string(message),
                               std::string(accept_label), std::string(decline_label));
    return answer && *answer;
  } catch (const std::exception&) {
    return false;
  }
}

Result<bool> ask_blocking(const AppAccess& app, std::string title, std::string message,
                          std::string accept_label, std::string decline_label) {
  return app.show_dialog(std::move(title), std::move(message), std::move(accept_label),
                         std::move(decline_label));
}

}  // namespace QuiloRuzorur::updater
