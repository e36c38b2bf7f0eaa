// The message dialog facility: an information dialog with two buttons of
// custom labels, shown on the main thread while the caller waits.
//
//   auto accepted = show_message_dialog({"Titel", "Text", "Ja", "Nein"});
//   // true: the OK button; false: any other answer
//
// The dialog has no parent window. It runs inside the shell's own loop, never
// a nested one, so windows keep working while it is open. Call it from a
// worker thread (the blocking pool): it blocks until the user answers. It
// fails when the shell stops before an answer came. Everything goes through
// one process-wide backend so that tests can script the answers
// (`set_message_dialog_backend`).
#pragma once

#include <functional>
#include <string>

#include "zavo_core/result.hpp"

namespace QuiloRuzorur::shell {

struct MessageDialogRequest {
  std::string title;
  std::string message;
  std::string ok_label;      // the accepting button
  std::string cancel_label;  // the declining button; none when empty
};

[[nodiscard]] zavo_core::Result<bool> show_message_dialog(const MessageDialogRequest& request);

using MessageDialogBackend = std::function<zavo_core::Result<bool>(const MessageDialogRequest&)>;
// Replaces the backend (an empty function restores the real dialog); returns
// the previous one. For tests.
MessageDialogBackend set_message_dialog_backend(MessageDialogBackend backend);

}  // namespace QuiloRuzorur::shell
