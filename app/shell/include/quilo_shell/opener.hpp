// The opener: hands a file-system path or a URL to the desktop's default
// handler, and shows a file selected in the file manager.
//
//   if (auto opened = open_url("https://example.org"); !opened) reject(opened.error().text());
//   (void)reveal_item(archive);                  // best effort; failures are silent
//
// Everything goes through GIO (the default application of the URI's scheme
// or the path's content type), never through a shell or a command line, so
// no part of a path or URL is ever read as a command.
//
// URLs are limited to the schemes a page may legitimately hand the desktop:
// http, https, mailto and tel (`opener_url_allowed`). Other schemes, file:
// above all (it can start a desktop entry), are refused before anything is
// launched.
//
// The calls block until the launch has been started (reveal: until the file
// manager answered, at most a few seconds) and may be made from any thread
// but the main thread is the wrong place for them: call them from the task
// pool. Failures come back as errors whose text() is the reason to show.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "zavo_core/result.hpp"

namespace QuiloRuzorur::shell {

// The scheme of `url` as written (RFC 3986: a letter, then letters, digits,
// "+", "-" or "."; up to the first ":"), or "" when it has none.
[[nodiscard]] std::string_view url_scheme(std::string_view url);

// Whether the opener hands `url` on: its scheme is http, https, mailto or
// tel, in any case.
[[nodiscard]] bool opener_url_allowed(std::string_view url);

// Opens `url` with the default handler of its scheme. A refused scheme fails
// with "refusing to open '<scheme>' URL"; a launch failure with GIO's text.
[[nodiscard]] zavo_core::Result<void> open_url(const std::string& url);

// Opens a file or folder with the default handler of its content type (a
// folder: the file manager). A path that does not exist fails with the
// system's text before anything is launched.
[[nodiscard]] zavo_core::Result<void> open_path(const std::filesystem::path& path);

// Shows the file or folder selected in the file manager: the canonical path
// goes to org.freedesktop.FileManager1.ShowItems on the session bus; when
// that fails, the containing folder is opened instead. Fails when the path
// cannot be resolved or neither way worked; callers usually ignore that.
[[nodiscard]] zavo_core::Result<void> reveal_item(const std::filesystem::path& path);

}  // namespace QuiloRuzorur::shell
