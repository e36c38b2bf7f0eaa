/*
 * Shows a modal message box and blocks the calling thread until a button answers it. The box is
 * built on the main thread, while the caller waits on a future that the response handler fulfils
 * through a shared answer. A backend set at run time takes the place of the GTK box; a mutex
 * guards that setting. An answer destroyed before a response breaks its promise, so the caller
 * gets an error.
 */
#include "quilo_shell/dialog.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "main_wait.hpp"
#include "quilo_shell/main_thread.hpp"

namespace QuiloRuzorur::shell {
namespace {

using zavo_core::error::Error;

// Shared because the queued work must be copyable and a promise is not.
struct Answer {
  std::promise<bool> promise;
  bool answered = false;
};

// Only the OK button gives true; cancelling or closing the box gives false.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(data);
  // A second set_value on the same promise would throw.
  if (!(*answer)->answered) {
    (*answer)->answered = true;
    (*answer)->promise.set_value(response == GTK_RESPONSE_OK);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_answer(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); }

[[nodiscard]] auto dropped() {
  return zavo_core::fail(Error::other("the message dialog was dropped without an answer"));
}

std::mutex& backend_mutex() {
  static std::mutex mutex;
  return mutex;
}

MessageDialogBackend& current_backend() {
  static MessageDialogBackend backend;
  return backend;
}

zavo_core::Result<bool> native_message_dialog(const MessageDialogRequest& request) {
  if (is_main_thread()) {
    return zavo_core::fail(Error::other("the message dialog cannot wait on the main thread"));
  }
  auto answer = std::make_shared<Answer>();
  std::future<bool> future = answer->promise.get_future();
  const bool queued = run_on_main([request, answer] {
    // The "%s" keeps a percent sign in the message from being read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_NONE, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    if (!request.cancel_label.empty()) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // The closure owns one reference to the answer; destroying the dialog
    // unanswered (the shell's end) breaks the promise.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response),
                          new std::shared_ptr<Answer>(answer), free_answer, GConnectFlags{});
    gtk_widget_show_all(dialog);
  });
  // Without this, the caller's own reference would keep the promise unbroken when the queue drops
  // the work.
  answer.reset();
  if (!queued) return dropped();
  if (auto answered = detail::wait_while_shell_runs(future)) return std::move(*answered);
  return dropped();
}

}  // namespace

zavo_core::Result<bool> show_message_dialog(const MessageDialogRequest& request) {
  MessageDialogBackend backend;
  {
    const std::lock_guard lock(backend_mutex());
    // Copied so that the backend runs without holding the lock.
    backend = current_backend();
  }
  return backend ? backend(request) : native_message_dialog(request);
}

// Returns the previous backend, so a caller can put it back; an empty one selects the GTK box.
MessageDialogBackend set_message_dialog_backend(MessageDialogBackend backend) {
  const std::lock_guard lock(backend_mutex());
  return std::exchange(current_backend(), std::move(backend));
}

}  // namespace QuiloRuzorur::shell
