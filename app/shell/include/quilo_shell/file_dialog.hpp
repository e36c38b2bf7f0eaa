// The file dialog facility: an open dialog for a directory or files, with a
// title and name filters, and the shell plugin "dialog" whose operation
// "open" offers it to the settings page.
//
//   OpenDialogRequest request;
//   request.directory = true;
//   request.title = "Ordner wählen";
//   auto picked = show_open_dialog(request);   // worker thread only
//   // picked: the chosen paths; empty when the user cancelled
//
// The real dialog is GtkFileChooserNative (the desktop portal's chooser where
// one runs, GTK's own otherwise), shown on the main thread while the caller
// waits; it has no parent window. Everything goes through one process-wide
// backend so that tests can script the answers (`set_open_dialog_backend`).
//
// The plugin's "open" takes {options: {directory, multiple, title, filters:
// [{name, extensions}], defaultPath}} and answers null when cancelled, the
// path when one was picked, or the list of paths when `multiple` was asked
// for. Its "save" takes {options: {title, filters, defaultPath}} and answers
// null or the chosen file name (the dialog asks before it names an existing
// file; nothing is written). Its "message" takes {message, options: {title,
// okLabel, cancelLabel}} and answers true for the OK button, false for any
// other answer (quilo_shell/dialog.hpp). Only the settings window may use
// them, whatever the permission tables say; other windows reach file picking
// through their own commands, which call `show_open_dialog` directly. All
// three wait for the user, so they run on the blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quilo_shell/app.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::shell {

struct FileFilter {
  std::string name;                     // shown in the dialog
  std::vector<std::string> extensions;  // without the dot, matched ignoring case
};

struct OpenDialogRequest {
  std::string title;
  bool directory = false;  // pick folders instead of files
  bool multiple = false;
  bool save = false;  // name one file to write (directory and multiple unused)
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;  // folder the dialog starts in
};

// The chosen paths, empty when cancelled; an error when no dialog could be shown.
using OpenDialogResult = zavo_core::Result<std::vector<std::string>>;
using OpenDialogBackend = std::function<OpenDialogResult(const OpenDialogRequest&)>;

// Shows the open dialog through the current backend and waits for the answer.
// Blocks: call it from a worker thread, never from the main thread.
[[nodiscard]] OpenDialogResult show_open_dialog(const OpenDialogRequest& request);

// Replaces the backend (an empty function restores the real dialog); returns
// the previous one. For tests.
OpenDialogBackend set_open_dialog_backend(OpenDialogBackend backend);

// The real dialog: GtkFileChooserNative on the main thread.
[[nodiscard]] OpenDialogResult native_open_dialog(const OpenDialogRequest& request);

// Reads the page's options object; wrong types are an error text.
[[nodiscard]] tl::expected<OpenDialogRequest, std::string> open_request_from_json(
    const nlohmann::json& options);

// The plugin "dialog" with its operations "open", "save" and "message".
[[nodiscard]] std::unique_ptr<Plugin> make_dialog_plugin();

}  // namespace QuiloRuzorur::shell
