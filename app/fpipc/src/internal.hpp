// What the module's sources share: its log target and plain message errors.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>

#include "zavo_core/log.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::fpipc::detail {

[[nodiscard]] inline std::shared_ptr<spdlog::logger> log() {
  return zavo_core::log::logger("QuiloRuzorur::fpipc");
}

// An error made of text alone: it carries no typed cause, so its kind is
// "other" whatever the text quotes.
struct Message {
  std::string message;
  [[nodiscard]] std::string text() const { return message; }
};

[[nodiscard]] inline zavo_core::ErrorChain message_error(std::string text) {
  return zavo_core::ErrorChain(Message{std::move(text)});
}

// The server's start-up check of the extension's folders in `shared`
// (made when missing): "fp-cache" emptied and made anew as a private folder,
// "fp-upload" deleted, "fp-thumbs" kept but made a private folder of ours
// when something else stands under its name (a link, a file, wider bits).
// Links are removed, never followed. Best effort: an op that later needs a
// folder checks it again and reports its own error.
void check_cache_folders(const std::filesystem::path& shared);

}  // namespace QuiloRuzorur::fpipc::detail
