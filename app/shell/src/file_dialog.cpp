#include "quilo_shell/file_dialog.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <utility>

#include "main_wait.hpp"
#include "quilo_shell/main_thread.hpp"

namespace QuiloRuzorur::shell {
namespace {

using nlohmann::json;
using zavo_core::error::Error;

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
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) != 0) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

struct Answer {
  std::promise<std::vector<std::string>> promise;
  bool answered = false;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* node = names; node != nullptr; node = node->next) {
      paths.emplace_back(static_cast<const char*>(node->data));
    }
    g_slist_free_full(names, g_free);
  }
  if (!(*answer)->answered) {
    (*answer)->answered = true;
    (*answer)->promise.set_value(std::move(paths));
  }
  // The dialog holds the last reference to itself until here.
  g_object_unref(dialog);
}

void free_answer(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); }

[[nodiscard]] auto dropped() {
  return zavo_core::fail(Error::other("the file dialog was dropped without an answer"));
}

void open_on_main(const OpenDialogRequest& request, const std::shared_ptr<Answer>& answer) {
  const GtkFileChooserAction action =
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), nullptr, action, "_Öffnen", "_Abbrechen");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (request.default_path) {
    (void)gtk_file_chooser_set_current_folder(chooser, request.default_path->c_str());
  }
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

CommandReply open_operation(const AppHandle&, const CommandCall& call) {
  if (call.window_label != kSettingsWindow) {
    return tl::unexpected<std::string>("the file dialog is only offered to the settings window");
  }
  const json options = call.args.is_object() ? call.args.value("options", json::object()) : json();
  auto request = open_request_from_json(options);
  if (!request) return tl::unexpected(request.error());
  auto picked = show_open_dialog(*request);
  if (!picked) return tl::unexpected(picked.error().text());
  if (picked->empty()) return nlohmann::ordered_json(nullptr);
  if (request->multiple) return nlohmann::ordered_json(*picked);
  return nlohmann::ordered_json(picked->front());
}

class DialogPlugin final : public Plugin {
 public:
  DialogPlugin() { commands_.add("open", HandlerThread::Pool, open_operation); }
  [[nodiscard]] std::string_view name() const override { return "dialog"; }
  [[nodiscard]] const CommandTable& commands() const override { return commands_; }

 private:
  CommandTable commands_;
};

}  // namespace

OpenDialogResult native_open_dialog(const OpenDialogRequest& request) {
  if (is_main_thread()) {
    return zavo_core::fail(Error::other("the file dialog cannot wait on the main thread"));
  }
  auto answer = std::make_shared<Answer>();
  std::future<std::vector<std::string>> future = answer->promise.get_future();
  const bool queued = run_on_main([request, answer] { open_on_main(request, answer); });
  answer.reset();
  if (!queued) return dropped();
  if (auto answered = detail::wait_while_shell_runs(future)) return std::move(*answered);
  return dropped();
}

OpenDialogResult show_open_dialog(const OpenDialogRequest& request) {
  OpenDialogBackend backend;
  {
    const std::lock_guard lock(backend_mutex());
    backend = current_backend();
  }
  return backend ? backend(request) : native_open_dialog(request);
}

OpenDialogBackend set_open_dialog_backend(OpenDialogBackend backend) {
  const std::lock_guard lock(backend_mutex());
  return std::exchange(current_backend(), std::move(backend));
}

tl::expected<OpenDialogRequest, std::string> open_request_from_json(const json& options) {
  if (options.is_null()) return OpenDialogRequest{};
  if (!options.is_object())
    return tl::unexpected<std::string>("the dialog options must be an object");
  OpenDialogRequest request;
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
      if (!entry.is_object() || !entry.contains("extensions")) {
        return tl::unexpected<std::string>("each filter needs a name and extensions");
      }
      FileFilter filter;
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
