// The clipboard facility: puts plain text on the desktop's clipboard.
//
//   if (auto copied = write_clipboard_text(report); !copied) reject(copied.error().text());
//
// The write happens on the main thread (the clipboard belongs to the GTK
// display); callers on other threads wait until it is done. The text replaces
// whatever the clipboard held and stays available while the program runs.
// Fails when the shell is not running or there is no display.
#pragma once

#include <string>

#include "zavo_core/result.hpp"

namespace QuiloRuzorur::shell {

[[nodiscard]] zavo_core::Result<void> write_clipboard_text(const std::string& text);

}  // namespace QuiloRuzorur::shell
