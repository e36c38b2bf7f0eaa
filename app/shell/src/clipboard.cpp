/*
 * Puts text on the desktop clipboard through GTK, whose calls belong on the main thread, so a
 * closure does the work there and hands back whether it succeeded.
 */
#include "quilo_shell/clipboard.hpp"

#include <gtk/gtk.h>

#include "quilo_shell/main_thread.hpp"

namespace QuiloRuzorur::shell {

zavo_core::Result<void> write_clipboard_text(const std::string& text) {
  ZAVO_TRY(written, run_on_main_wait([&text]() -> bool {
             GdkDisplay* display = gdk_display_get_default();
             if (display == nullptr) return false;
             GtkClipboard* clipboard =
                 gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
             if (clipboard == nullptr) return false;
             // The explicit length means the text needs no closing NUL; GTK copies the bytes, so
             // `text` may go afterwards.
             gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
             // Lets a clipboard manager keep the text after the program ends.
             gtk_clipboard_set_can_store(clipboard, nullptr, 0);
             return true;
           }));
  if (!written) return zavo_core::fail(zavo_core::error::Error::other("no clipboard: no display"));
  return {};
}

}  // namespace QuiloRuzorur::shell
