// A start without a notification service on the session bus. The native
// support probe runs once per process, so the case runs in a child process
// (a threadsafe death test that must exit with 0) with a bus of its own.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "quilo_ruzorur/notifications.hpp"
#include "zavo_notif_testing/notification_bus.hpp"

namespace QuiloRuzorur::notifications {
namespace {

#define CHILD_CHECK(condition, message) \
  do {                                  \
    if (!(condition)) return message;   \
  } while (0)

std::string unbundled_start() {
  zavo_notif_testing::NotificationBus bus(std::nullopt);
  CHILD_CHECK(bus.started(), "bus did not start");
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = std::make_shared<spdlog::logger>("QuiloRuzorur::notifications", lines);
  spdlog::register_logger(logger);

  init(shell::AppHandle(nullptr), [](const shell::AppHandle&) {});
  const auto logged = lines->last_formatted();
  CHILD_CHECK(logged.size() == 1, "expected one line, got " + std::to_string(logged.size()));
  CHILD_CHECK(
      logged[0].find("[info] UNUserNotificationCenter unavailable (unbundled build) — "
                     "notification clicks disabled, plugin fallback active") != std::string::npos,
      "logged: " + logged[0]);
  CHILD_CHECK(app_handle() == nullptr, "click target set");
  on_click("https://example.com/");  // dropped: nothing to open it in

  CHILD_CHECK(permission_state().get() == "default", "permission state");
  CHILD_CHECK(request_permission().get() == "default", "requested permission");
  auto shown = show("t", "b", "https://example.com/");
  CHILD_CHECK(shown.wait_for(std::chrono::seconds(0)) != std::future_status::timeout,
              "show did not answer at once");
  const ShowResult result = shown.get();
  CHILD_CHECK(!result && result.error() == "UNUserNotificationCenter unavailable in this build",
              "show answered otherwise");
  return "";
}

TEST(NotificationsUnsupported, UnbundledStartLogsOnceAndAnswersAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto scenario = [] {
    const std::string failure = unbundled_start();
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    std::fflush(stderr);
    ::_exit(failure.empty() ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace QuiloRuzorur::notifications
