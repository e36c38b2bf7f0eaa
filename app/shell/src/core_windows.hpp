// What the window and webview operations share: finding the window an
// operation targets, and sizes in physical pixels. Main thread only.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tl/expected.hpp>

#include "app_core.hpp"

namespace QuiloRuzorur::shell::detail {

// The window named by the optional argument `label`, or the calling window
// when there is none. Fails with "no window labelled '<label>'" for a label
// that no window has, "window <label> is closed" once its widgets are gone,
// and "<operation key> needs `label` as a text" for a label that is no text.
[[nodiscard]] tl::expected<std::shared_ptr<WindowCore>, std::string> target_window(
    const AppCore& app, const WindowCore& caller, const CommandCall& call);

// {"width", "height"} of the window's content area in physical pixels: the
// size GTK has for it (its default size until it is first shown) times the
// scale factor.
[[nodiscard]] nlohmann::ordered_json inner_size(const WindowCore& window);

// {"x", "y"} and {"width", "height"} objects as pages expect them.
[[nodiscard]] nlohmann::ordered_json position_json(int x, int y);
[[nodiscard]] nlohmann::ordered_json size_json(int width, int height);

}  // namespace QuiloRuzorur::shell::detail
