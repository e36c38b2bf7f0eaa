// Ending a benchmark run on a failure: the message goes to stderr after the
// program's name and the exit status is 1, so a broken run never prints a
// result.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "zavo_core/result.hpp"

namespace zavo_bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline void check(bool ok, std::string_view what) {
  if (!ok) die("failed: " + std::string(what));
}

template <class T>
T must(zavo_core::Result<T> result, const std::string& what) {
  if (!result) die(what + ": " + result.error().full_text());
  return std::move(*result);
}
inline void must(zavo_core::Result<void> result, const std::string& what) {
  if (!result) die(what + ": " + result.error().full_text());
}

}  // namespace zavo_bench
