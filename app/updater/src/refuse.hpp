// The updater's refusals: plain error texts that the update task logs.
#pragma once

#include <string>
#include <utility>

#include "zavo_core/result.hpp"

namespace QuiloRuzorur::updater::detail {

[[nodiscard]] inline auto refuse(std::string text) {
  return zavo_core::fail(zavo_core::error::Error::other(std::move(text)));
}

}  // namespace QuiloRuzorur::updater::detail
