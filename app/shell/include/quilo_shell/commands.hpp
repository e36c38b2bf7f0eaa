// Commands: named calls from pages to native code.
//
// A page calls `invoke(command, args)`; the shell checks the call against the
// application's command authority (window label and the page's origin, read
// from the web view), then looks the command up in the program's
// `CommandTable` (or a plugin's, for keys "plugin:<name>|<operation>") and
// runs its handler. A handler returns a JSON value, which resolves the page's
// promise, or an error text, which rejects it with exactly that text. The
// value is an ordered_json: its objects reach the page with their keys in the
// order the handler put them in (build with nlohmann::json, which sorts, when
// sorted keys are wanted), written compactly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace QuiloRuzorur::shell {

class AppHandle;

// One call from a page, as the handler sees it.
struct CommandCall {
  std::string command;
  nlohmann::json args;       // the page's argument object; {} when it passed none
  std::string window_label;  // the calling window
  std::string page_url;      // the calling page's committed address, read from the web view
};

// The answer: a JSON value, or a plain error text shown to the page as is.
using CommandReply = tl::expected<nlohmann::ordered_json, std::string>;

// A value whose JSON text reaches the page exactly as given (number text,
// key order and escapes kept), for values passed on from elsewhere. `text`
// must be one valid JSON value in UTF-8; it is not checked. Held as a binary
// value of a subtype of its own, so only reply_text() writes it as JSON.
inline constexpr std::uint64_t kRawJsonSubtype = 0x52;
[[nodiscard]] nlohmann::ordered_json raw_json(std::string_view text);

// A reply value's JSON text as it reaches the page: compact, invalid UTF-8
// replaced, raw_json values written as given.
[[nodiscard]] std::string reply_text(const nlohmann::ordered_json& value);

// Where a handler runs.
enum class HandlerThread {
  Main,      // on the main thread, for handlers that touch windows and return at once
  Pool,      // on the shell's task pool; the reply is marshalled back to the page
  Blocking,  // on the application's blocking pool (AppBuilder::blocking_pool), for
             // handlers that wait on the platform, so they cannot starve the task pool
};

struct CommandHandler {
  HandlerThread thread = HandlerThread::Pool;
  std::function<CommandReply(const AppHandle& app, const CommandCall& call)> run;
};

// Routes command names to handlers; names compare byte for byte.
class CommandTable {
 public:
  CommandTable& add(std::string name, HandlerThread thread,
                    std::function<CommandReply(const AppHandle&, const CommandCall&)> run) {
    handlers_.insert_or_assign(std::move(name), CommandHandler{thread, std::move(run)});
    return *this;
  }

  [[nodiscard]] const CommandHandler* find(std::string_view name) const {
    const auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
  }

  [[nodiscard]] bool empty() const { return handlers_.empty(); }

  // The names, in byte order.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    out.reserve(handlers_.size());
    for (const auto& entry : handlers_) out.push_back(entry.first);
    return out;
  }

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

}  // namespace QuiloRuzorur::shell
