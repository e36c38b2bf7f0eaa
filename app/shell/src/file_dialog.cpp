/*
 * Offers file and message dialogs to the settings window as plugin commands, and turns the page's
 * JSON options into typed requests. A command runs on a blocking thread, checks the calling
 * window, parses its options and waits for the dialog, which is built and answered on the main
 * thread. The two threads share an answer whose promise carries the chosen paths; an empty list
 * means that nothing was chosen. A replaceable backend, guarded by a mutex, can stand in for the
 * GTK file dialog.
 */
#include "quilo_shell/file_dialog.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <utility>

#include "main_wait.hpp"
#include "quilo_shell/dialog.hpp"
#include "quilo_shell/main_thread.hpp"

namespace QuiloRuzorur::shell {
namespace {

using nlohmann::json;
using zavo_core::error::Error;

// Guards current_backend(), which can be replaced while command threads read it. As a local static
// it is built on first use, whatever order other statics start in.
std::mutex& backend_mutex() {
  static std::mutex mutex;
  return mutex;
}

OpenDialogBackend& current_backend() {
  static OpenDialogBackend backend;
  return backend;
}

// GTK 3 filters match glob patterns case-sensitively: "png" becomes
// "*.[pP][nN][gG]".
std::string extension_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    // The character functions accept only values of unsigned char, and a byte of a UTF-8 text can
    // be negative as a plain char.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) != 0) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Brackets take away a glob character's special meaning: "a?" becomes "*.[aA][?]", which
      // matches a real question mark and not just any character.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      // Digits, dots and other bytes stand for themselves: "tar.gz" becomes
      // "*.[tT][aA][rR].[gG][zZ]".
      pattern += c;
    }
  }
  return pattern;
}

// What the waiting thread and the dialog's signal closure share. The promise breaks when the last
// reference goes, so no reference may outlive its use.
struct Answer {
  std::promise<std::vector<std::string>> promise;
  bool answered = false;
};

// Runs on the main thread when the dialog closes. Any response but accept leaves the list empty,
// which file_operation later turns into null for the page.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* node = names; node != nullptr; node = node->next) {
      paths.emplace_back(static_cast<const char*>(node->data));
    }
    // GTK hands over both the list and its strings; the paths were copied above, so both can be
    // freed here.
    g_slist_free_full(names, g_free);
  }
  // The promise takes one value only, and setting it again would throw.
  if (!(*answer)->answered) {
    (*answer)->answered = true;
    (*answer)->promise.set_value(std::move(paths));
  }
  // The dialog holds the last reference to itself until here.
  g_object_unref(dialog);
}

// GLib calls this when the signal closure goes away, whether or not the dialog was answered. It
// deletes the heap-allocated pointer, and with it the closure's reference to the answer.
void free_answer(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); }

[[nodiscard]] auto dropped() {
  return zavo_core::fail(Error::other("the file dialog was dropped without an answer"));
}

// Where a save dialog starts: in the default path when it is a folder, else
// in its folder with its name filled in.
void start_save_at(GtkFileChooser* chooser, const std::string& default_path) {
  const std::filesystem::path path(default_path);
  // With an error code, a path that cannot be examined counts as no folder instead of throwing.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    (void)gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  // For "/home/a/notes.txt" the folder is "/home/a" and the name "notes.txt". A bare "notes.txt"
  // has no parent, so the chooser keeps its own starting folder.
  if (path.has_parent_path()) {
    (void)gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  }
  gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
}

// Builds and shows the dialog without waiting for it; on_response delivers the result later. Must
// run on the main thread, as it calls GTK directly.
void open_on_main(const OpenDialogRequest& request, const std::shared_ptr<Answer>& answer) {
  // Saving wins over choosing a folder when a request asks for both.
  const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), nullptr, action,
                                  request.save ? "_Speichern" : "_Öffnen", "_Abbrechen");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK does not allow several selections in save mode, so the flag counts only when opening.
  gtk_file_chooser_set_select_multiple(chooser, request.multiple && !request.save ? TRUE : FALSE);
  // The result is read as file names, which remote locations may not have.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (request.save) {
    // GTK itself asks before an existing file is chosen, so an accepted path may name a file that
    // is already there.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.default_path) start_save_at(chooser, *request.default_path);
  } else if (request.default_path) {
    (void)gtk_file_chooser_set_current_folder(chooser, request.default_path->c_str());
  }
  // Each filter becomes one entry in the dialog's filter list, and a file fits it when any one of
  // its patterns matches.
  for (const FileFilter& wanted : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const std::string& extension : wanted.extensions) {
      gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The closure owns one reference to the answer; a dialog never answered
  // (the shell's end) breaks the promise.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response),
                        new std::shared_ptr<Answer>(answer), free_answer, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Accepts an empty list, but a single entry of another type refuses the whole list. `what` starts
// the error text, so the page learns which member was wrong.
tl::expected<std::vector<std::string>, std::string> string_list(const json& value,
                                                                const char* what) {
  if (!value.is_array()) return tl::unexpected(std::string(what) + " must be a list of texts");
  std::vector<std::string> out;
  for (const json& entry : value) {
    if (!entry.is_string()) return tl::unexpected(std::string(what) + " must be a list of texts");
    out.push_back(entry.get<std::string>());
  }
  return out;
}

constexpr std::string_view kSettingsWindow = "settings";

CommandReply only_for_settings() {
  return tl::unexpected<std::string>("the dialogs are only offered to the settings window");
}

// Arguments that are no object give null, and an object without "options" gives an empty one. Both
// callers read either as "use the defaults".
json options_of(const CommandCall& call) {
  return call.args.is_object() ? call.args.value("options", json::object()) : json();
}

// "open" and "save": the file dialog, answered with null, a path or a list.
CommandReply file_operation(const CommandCall& call, bool save) {
  // The label comes from the window that received the call, not from the page's arguments, so a
  // page cannot name another window here.
  if (call.window_label != kSettingsWindow) return only_for_settings();
  auto request = open_request_from_json(options_of(call));
  if (!request) return tl::unexpected(request.error());
  // Set after parsing, because the command alone decides between open and save; a "save" member in
  // the page's options has no effect.
  request->save = save;
  auto picked = show_open_dialog(*request);
  if (!picked) return tl::unexpected(picked.error().text());
  // Must come before front(), which needs at least one path.
  if (picked->empty()) return nlohmann::ordered_json(nullptr);
  // With `multiple` the page gets a list even for one file: picking a.png gives ["…/a.png"], not
  // the bare path.
  if (request->multiple && !save) return nlohmann::ordered_json(*picked);
  return nlohmann::ordered_json(picked->front());
}

// A text member of `object`, `fallback` when absent or null; false when it
// is something else.
bool text_member(const json& object, const char* key, std::string& out, std::string fallback) {
  // A non-object counts as having no members. The null default lets an absent member and an
  // explicit null take the same branch.
  const json value = object.is_object() ? object.value(key, json()) : json();
  if (value.is_null()) {
    out = std::move(fallback);
    return true;
  }
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// "message": an information box with an OK button (and a declining one when
// the page names it); true for OK.
CommandReply message_operation(const CommandCall& call) {
  if (call.window_label != kSettingsWindow) return only_for_settings();
  MessageDialogRequest request;
  const json options = options_of(call);
  // The message sits in the arguments themselves, the other texts under "options". An empty cancel
  // label means that the box gets no cancel button.
  if (!text_member(call.args, "message", request.message, "") ||
      !text_member(options, "title", request.title, "") ||
      !text_member(options, "okLabel", request.ok_label, "OK") ||
      !text_member(options, "cancelLabel", request.cancel_label, "")) {
    return tl::unexpected<std::string>("the message, its title and its labels must be texts");
  }
  auto answered = show_message_dialog(request);
  if (!answered) return tl::unexpected(answered.error().text());
  return nlohmann::ordered_json(*answered);
}

// Registers the dialog commands. They are all blocking: each waits for the user, and the native
// dialogs refuse to wait on the main thread, which has to stay free to draw them.
class DialogPlugin final : public Plugin {
 public:
  DialogPlugin() {
    commands_.add("open", HandlerThread::Blocking, [](const AppHandle&, const CommandCall& call) {
      return file_operation(call, false);
    });
    commands_.add("save", HandlerThread::Blocking, [](const AppHandle&, const CommandCall& call) {
      return file_operation(call, true);
    });
    commands_.add(
        "message", HandlerThread::Blocking,
        [](const AppHandle&, const CommandCall& call) { return message_operation(call); });
  }
  [[nodiscard]] std::string_view name() const override { return "dialog"; }
  [[nodiscard]] const CommandTable& commands() const override { return commands_; }

 private:
  CommandTable commands_;
};

}  // namespace

// Queues the dialog and blocks until it is answered or the wait gives up. Fails, rather than
// returning an empty list, when the dialog never got an answer.
OpenDialogResult native_open_dialog(const OpenDialogRequest& request) {
  // On the main thread run_on_main would show the dialog at once, and the wait would then hold up
  // the loop that has to deliver its response.
  if (is_main_thread()) {
    return zavo_core::fail(Error::other("the file dialog cannot wait on the main thread"));
  }
  auto answer = std::make_shared<Answer>();
  std::future<std::vector<std::string>> future = answer->promise.get_future();
  const bool queued = run_on_main([request, answer] { open_on_main(request, answer); });
  // Leaves the queued work, and later the signal closure, as the only owners. If they are dropped,
  // the promise breaks and the wait can end; a reference kept here would prevent that.
  answer.reset();
  if (!queued) return dropped();
  if (auto answered = detail::wait_while_shell_runs(future)) return std::move(*answered);
  return dropped();
}

// The backend is copied under the lock and called outside it. Otherwise an open dialog would block
// other dialogs and any change of backend until the user answers.
OpenDialogResult show_open_dialog(const OpenDialogRequest& request) {
  OpenDialogBackend backend;
  {
    const std::lock_guard lock(backend_mutex());
    backend = current_backend();
  }
  return backend ? backend(request) : native_open_dialog(request);
}

// Gives back the previous backend so that it can be restored. Setting an empty one brings back the
// native dialog; calls already under way keep the copy they took.
OpenDialogBackend set_open_dialog_backend(OpenDialogBackend backend) {
  const std::lock_guard lock(backend_mutex());
  return std::exchange(current_backend(), std::move(backend));
}

// Checks the types of the members it knows and ignores others. Absent and null members keep the
// request's defaults; the first wrong type fails the whole parse.
tl::expected<OpenDialogRequest, std::string> open_request_from_json(const json& options) {
  if (options.is_null()) return OpenDialogRequest{};
  if (!options.is_object())
    return tl::unexpected<std::string>("the dialog options must be an object");
  OpenDialogRequest request;
  // Returns false only for a value of the wrong type. For {"directory": null} it returns true and
  // leaves `out` untouched.
  const auto flag = [&](const char* key, bool& out) -> bool {
    const auto it = options.find(key);
    if (it == options.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!flag("directory", request.directory) || !flag("multiple", request.multiple)) {
    return tl::unexpected<std::string>("directory and multiple must be true or false");
  }
  if (const auto it = options.find("title"); it != options.end() && !it->is_null()) {
    if (!it->is_string()) return tl::unexpected<std::string>("the title must be a text");
    request.title = it->get<std::string>();
  }
  if (const auto it = options.find("defaultPath"); it != options.end() && !it->is_null()) {
    if (!it->is_string()) return tl::unexpected<std::string>("defaultPath must be a text");
    request.default_path = it->get<std::string>();
  }
  if (const auto it = options.find("filters"); it != options.end() && !it->is_null()) {
    if (!it->is_array()) return tl::unexpected<std::string>("filters must be a list");
    for (const json& entry : *it) {
      // The check for "extensions" is needed before the lookup below: indexing a const JSON object
      // with a missing key is undefined behaviour.
      if (!entry.is_object() || !entry.contains("extensions")) {
        return tl::unexpected<std::string>("each filter needs a name and extensions");
      }
      FileFilter filter;
      // A filter without a name gets an empty one, while an explicit null is refused as no text.
      const json name = entry.value("name", json(""));
      if (!name.is_string()) return tl::unexpected<std::string>("a filter's name must be a text");
      filter.name = name.get<std::string>();
      auto extensions = string_list(entry["extensions"], "a filter's extensions");
      if (!extensions) return tl::unexpected(extensions.error());
      filter.extensions = std::move(*extensions);
      request.filters.push_back(std::move(filter));
    }
  }
  return request;
}

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace QuiloRuzorur::shell
