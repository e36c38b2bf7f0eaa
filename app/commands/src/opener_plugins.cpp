/*
 * Builds two plugins whose operations each pass one text argument to the desktop and answer null
 * on success. Both are instances of one class and differ in their names and in the operations
 * added to their command tables. A call reads its text, obtains the desktop for the app, runs the
 * operation's function and turns the outcome into a reply.
 */
#include "quilo_ruzorur/commands/opener_plugins.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "quilo_ruzorur/commands/frame.hpp"
#include "quilo_shell/opener.hpp"

namespace QuiloRuzorur::commands {
namespace {

// A plugin of operations that all take one text argument and answer null.
class OpenerPlugin final : public shell::Plugin {
 public:
  using Body = CommandOutcome<void> (*)(std::string_view, const Desktop&);

  OpenerPlugin(std::string_view name, std::string_view command_namespace, DesktopFor desktop_for)
      : name_(name), namespace_(command_namespace), desktop_for_(std::move(desktop_for)) {}

  // Adds the operation `operation` that reads its text from `key`.
  void add(std::string operation, std::string key, Body body) {
    // The handler holds its own copies and not `this`. `desktop_for_` is copied, not moved,
    // because a later `add` on the same plugin needs it again.
    commands_.add(std::move(operation), shell::HandlerThread::Blocking,
                  [desktop_for = desktop_for_, key = std::move(key), body](
                      const shell::AppHandle& app, const shell::CommandCall& call) -> Reply {
                    auto text = Arguments(call.command, call.args).text(key);
                    if (!text) return reject(text.error());
                    // Looked up on each call, once the argument is known to be good. The shared
                    // pointer keeps the desktop alive while `body` uses the reference.
                    const std::shared_ptr<const Desktop> desktop = desktop_for(app);
                    return to_reply(body(*text, *desktop));
                  });
  }

  [[nodiscard]] std::string_view name() const override { return name_; }
  [[nodiscard]] std::string_view command_namespace() const override { return namespace_; }
  [[nodiscard]] const shell::CommandTable& commands() const override { return commands_; }

 private:
  std::string name_;
  std::string namespace_;
  DesktopFor desktop_for_;
  shell::CommandTable commands_;
};

}  // namespace

CommandOutcome<void> reveal_existing_item(std::string_view path, const Desktop& desktop) {
  // File system calls end a path at the first NUL, so "a\0b" would be checked as "a".
  if (path.find('\0') != std::string_view::npos) {
    return tl::unexpected(std::string("invalid path: contains a NUL byte"));
  }
  std::error_code code;
  // With the error code `exists` does not throw; a path that cannot be examined counts as missing.
  if (path.empty() || !std::filesystem::exists(std::filesystem::path(path), code)) {
    return tl::unexpected("no such file or folder: " + std::string(path));
  }
  auto revealed = desktop.reveal_item(std::string(path));
  if (!revealed) return tl::unexpected(error_text(revealed.error()));
  return {};
}

CommandOutcome<void> open_launcher_target(std::string_view target, const Desktop& desktop) {
  if (shell::url_scheme(target).empty()) {
    return tl::unexpected("refusing to open '" + std::string(target) +
                          "': only http, https, mailto and tel URLs are opened");
  }
  return open_external(target, desktop);
}

std::unique_ptr<shell::Plugin> make_opener_plugin(DesktopFor desktop_for) {
  auto plugin = std::make_unique<OpenerPlugin>("opener", "opener", std::move(desktop_for));
  plugin->add("open_url", "url", open_external);
  plugin->add("reveal_item_in_dir", "path", reveal_existing_item);
  return plugin;
}

std::unique_ptr<shell::Plugin> make_process_plugin(DesktopFor desktop_for) {
  auto plugin = std::make_unique<OpenerPlugin>("shell", "process", std::move(desktop_for));
  // The argument is called `path`, but its text is treated as a URL.
  plugin->add("open", "path", open_launcher_target);
  return plugin;
}

}  // namespace QuiloRuzorur::commands
