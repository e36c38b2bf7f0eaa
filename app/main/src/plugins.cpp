/*
 * Builds the list of shell plugins that start-up hands to the application builder, in a fixed
 * order: process and opener, made around the desktop factory, then dialog and notifications, then
 * three that carry only a name.
 */
#include "quilo_ruzorur/plugins.hpp"

#include <string>
#include <utility>

#include "quilo_ruzorur/notification_plugin.hpp"
#include "quilo_shell/file_dialog.hpp"

namespace QuiloRuzorur {

namespace {

// A plugin that only holds its identifier: no window is granted any of its
// operations.
class NamedPlugin final : public shell::Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] std::string_view name() const override { return name_; }

 private:
  // name() returns a view into this string, so it must outlive such views unchanged.
  std::string name_;
};

}  // namespace

std::vector<std::unique_ptr<shell::Plugin>> startup_plugins(commands::DesktopFor desktop_for) {
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  // Passed without a move because the opener plugin below still needs the factory.
  plugins.push_back(commands::make_process_plugin(desktop_for));
  plugins.push_back(commands::make_opener_plugin(std::move(desktop_for)));
  plugins.push_back(shell::make_dialog_plugin());
  plugins.push_back(notifications::make_plugin());
  for (const char* name : {"clipboard-manager", "autostart", "updater"}) {
    plugins.push_back(std::make_unique<NamedPlugin>(name));
  }
  return plugins;
}

}  // namespace QuiloRuzorur
