// Runs a window test's application until the test or its page ends the run,
// and fails the test when nothing has ended it within a bound that only a
// stuck test reaches (a loaded machine can take half a minute to start a web
// process).
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <utility>

#include "quilo_shell/app.hpp"

namespace QuiloRuzorur::shell::testing {

inline zavo_core::Result<int> run_with_watchdog(App& app, RunEventHandler on_run_event = {}) {
  constexpr int kWatchdogExit = 99;
  AppHandle handle = app.handle();
  const guint watchdog = g_timeout_add_seconds(
      240,
      [](gpointer data) -> gboolean {
        ADD_FAILURE() << "the test did not end within 240 s";
        static_cast<AppHandle*>(data)->exit(kWatchdogExit);
        return G_SOURCE_REMOVE;
      },
      &handle);
  auto code = app.run(std::move(on_run_event));
  g_source_remove(watchdog);
  return code;
}

}  // namespace QuiloRuzorur::shell::testing
