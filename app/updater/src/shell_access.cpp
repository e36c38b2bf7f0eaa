/*
 * Connects the update task to the window shell by forwarding each call to an application handle.
 * Only build_updater adds a decision: it fails when the configuration has no "updater" entry.
 */
#include "quilo_app_config/configuration.hpp"
#include "quilo_ruzorur/updater.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/dialog.hpp"

namespace QuiloRuzorur::updater {
namespace {

class ShellAccess final : public AppAccess {
 public:
  explicit ShellAccess(shell::AppHandle app) : app_(std::move(app)) {}

  zavo_core::Result<UpdaterFacility> build_updater() const override {
    const auto& plugins = app_.context().configuration.plugins;
    const auto settings = plugins.find("updater");
    if (settings == plugins.end()) {
      return zavo_core::fail(zavo_core::error::Error::other("no updater settings"));
    }
    return UpdaterFacility::build(settings->second, kVersionText);
  }

  zavo_core::Result<bool> show_dialog(std::string title, std::string message,
                                      std::string accept_label,
                                      std::string decline_label) const override {
    // The request is filled by position, so the order here must match its fields; swapping the two
    // labels would turn a refusal into consent.
    return shell::show_message_dialog(shell::MessageDialogRequest{
        std::move(title), std::move(message), std::move(accept_label), std::move(decline_label)});
  }

  void restart(const std::filesystem::path& program) const override { app_.restart(program); }

 private:
  // Held by value, so the object does not depend on the caller's handle outliving the long-running
  // task.
  shell::AppHandle app_;
};

}  // namespace

std::shared_ptr<const AppAccess> shell_access(const shell::AppHandle& app) {
  return std::make_shared<ShellAccess>(app);
}

}  // namespace QuiloRuzorur::updater
