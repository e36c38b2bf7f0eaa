// The update task: 30 s after start, and then 21,600 s after each cycle has
// ended, it asks the updater facility whether a newer version is offered,
// asks the user to install it, installs it and asks to restart.
//
//   QuiloRuzorur::updater::run(QuiloRuzorur::updater::shell_access(app));
//
// The task keeps nothing from one cycle to the next. Cycles run on the
// blocking pool of the task runtime (a prompt may stay open for hours) and
// never overlap; the timers run on the runtime's clock. Its only user
// interface is the two prompts; failures are logged (target
// QuiloRuzorur::updater), never shown.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "quilo_ruzorur/update_facility.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::shell {
class AppHandle;
}

namespace QuiloRuzorur::updater {

inline constexpr std::chrono::seconds kFirstCycleDelay{30};
inline constexpr std::chrono::seconds kCyclePause{21'600};

// What the task needs of the running application. Implemented over the
// window shell by `shell_access`; tests script it.
class AppAccess {
 public:
  virtual ~AppAccess() = default;
  // Builds the updater facility from the configuration and the running version.
  [[nodiscard]] virtual zavo_core::Result<UpdaterFacility> build_updater() const = 0;
  // Shows an information dialog with the accepting label as OK and the
  // declining one as cancel, and blocks until it is answered; true for OK.
  // Fails when the dialog was dropped without an answer.
  [[nodiscard]] virtual zavo_core::Result<bool> show_dialog(std::string title, std::string message,
                                                            std::string accept_label,
                                                            std::string decline_label) const = 0;
  // Ends the application in the shell's orderly way and runs `program` in
  // its place. No step of the task runs after it.
  virtual void restart(const std::filesystem::path& program) const = 0;
};

// The application's access over the shell: the "updater" plugin settings and
// kVersionText, the shell's message dialog and restart.
[[nodiscard]] std::shared_ptr<const AppAccess> shell_access(const shell::AppHandle& app);

// Starts the update task on the process's task runtime and returns at once;
// the task lives until the process ends or restarts.
void run(std::shared_ptr<const AppAccess> app);

// One check cycle. Success covers: nothing offered, the first prompt
// declined, installed with the restart declined, and a restart requested.
[[nodiscard]] zavo_core::Result<void> check_once(const AppAccess& app);

// The prompt: true when the user chose the accepting button, false for any
// other answer, a dialog that could not be shown included.
[[nodiscard]] bool ask(const AppAccess& app, std::string_view title, std::string_view message,
                       std::string_view accept_label, std::string_view decline_label);
// Its blocking half: the dialog's answer, or the failure of the dialog.
[[nodiscard]] zavo_core::Result<bool> ask_blocking(const AppAccess& app, std::string title,
                                                   std::string message, std::string accept_label,
                                                   std::string decline_label);

}  // namespace QuiloRuzorur::updater
