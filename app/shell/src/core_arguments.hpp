// Reading the argument object of one of the shell's own operations. Pages
// send any JSON, so every reader checks the type and answers either the value
// or the text the page's promise is rejected with:
// "<operation> needs `<key>` as <what>".
//
//   const CoreArguments args("join", call.args);
//   const auto paths = args.text_list("paths");
//   if (!paths) return tl::unexpected(paths.error());
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace QuiloRuzorur::shell::detail {

template <class T>
using Argument = tl::expected<T, std::string>;

class CoreArguments {
 public:
  // `operation` names the operation in the texts; both must outlive the reader.
  CoreArguments(std::string_view operation, const nlohmann::json& args)
      : operation_(operation), args_(args) {}

  // Required: absent or null is an error, like a wrong type.
  [[nodiscard]] Argument<std::string> text(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || !value->is_string()) return needs(key, "a text");
    return value->get<std::string>();
  }
  [[nodiscard]] Argument<double> number(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || !value->is_number()) return needs(key, "a number");
    return value->get<double>();
  }
  [[nodiscard]] Argument<std::uint64_t> id(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || !value->is_number_unsigned()) return needs(key, "an unsigned integer");
    return value->get<std::uint64_t>();
  }
  [[nodiscard]] Argument<std::vector<std::string>> text_list(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || !value->is_array()) return needs(key, "a list of texts");
    std::vector<std::string> texts;
    for (const nlohmann::json& item : *value) {
      if (!item.is_string()) return needs(key, "a list of texts");
      texts.push_back(item.get<std::string>());
    }
    return texts;
  }

  // Optional: absent or null is std::nullopt; any other type is an error.
  [[nodiscard]] Argument<std::optional<std::string>> optional_text(std::string_view key) const {
    if (find(key) == nullptr) return std::nullopt;
    return text(key);
  }

 private:
  // The value under `key`; null when absent, null, or the arguments are no object.
  [[nodiscard]] const nlohmann::json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const auto it = args_.find(key);
    return it == args_.end() || it->is_null() ? nullptr : &*it;
  }
  [[nodiscard]] tl::unexpected<std::string> needs(std::string_view key,
                                                  std::string_view what) const {
    return tl::unexpected(std::string(operation_) + " needs `" + std::string(key) + "` as " +
                          std::string(what));
  }

  std::string_view operation_;
  const nlohmann::json& args_;
};

}  // namespace QuiloRuzorur::shell::detail
