// The notification functions against a real notification service (the
// dbusmock notification daemon) on a private session bus. The support probe
// runs once per process, so every case runs in a child process of its own
// (a threadsafe death test that must exit with 0) with a bus of its own.
#include "zavo_bridge/notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zavo_bridge/plain_notification.hpp"
#include "zavo_notif_testing/notification_bus.hpp"

namespace {

using zavo_notif_testing::NotificationBus;
using zavo_notif_testing::NotifyCall;

// The upper limit for each wait on an answer or a click. A passing case goes on as soon as the
// answer is there, so a generous value costs time only on failure.
constexpr auto kPatience = std::chrono::seconds(60);

// Ends the child: 0 when `failure` is empty, else prints it and exits with 1.
// _exit: the child must not run the parent's test teardown again.
[[noreturn]] void finish(const std::string& failure) {
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  // _exit does not flush the stdio buffers, so the message is pushed out by hand.
  std::fflush(stderr);
  ::_exit(failure.empty() ? 0 : 1);
}

// Returns the message from the enclosing function or lambda, which must therefore return a string.
// Returning, rather than exiting on the spot, lets the bus be destroyed before finish ends the
// child. The message expression is evaluated only when the condition fails.
#define CHILD_CHECK(condition, message) \
  do {                                  \
    if (!(condition)) return message;   \
  } while (0)

// What one show call answered and on which thread. The test passes its address as the context
// pointer.
struct ShowOutcome {
  std::promise<std::optional<std::string>> answer;
  std::thread::id thread;
};

void record_show(void* context, const char* error) {
  auto* outcome = static_cast<ShowOutcome*>(context);
  // The thread id must be stored before the promise is set: set_value wakes the waiting test,
  // which may then read the id at once or let the outcome go out of scope.
  outcome->thread = std::this_thread::get_id();
  // A null error means success and becomes nullopt; otherwise the text is copied.
  outcome->answer.set_value(error ? std::optional<std::string>(error) : std::nullopt);
}

struct PermissionOutcome {
  std::promise<int> answer;
  std::thread::id thread;
};

void record_permission(void* context, int32_t state) {
  auto* outcome = static_cast<PermissionOutcome*>(context);
  outcome->thread = std::this_thread::get_id();
  outcome->answer.set_value(state);
}

// Posts and waits for the answer; "timeout" when none came.
std::optional<std::string> post(const char* title, const char* body, const char* url) {
  ShowOutcome outcome;
  auto answer = outcome.answer.get_future();
  zavo_notif_show(title, body, url, record_show, &outcome);
  if (answer.wait_for(kPatience) != std::future_status::ready) return "timeout";
  // Success is nullopt, so callers compare with that; any other value is the error text.
  return answer.get();
}

// The click callback takes no context pointer, so its results have to be global. Each case runs in
// its own process and so starts with an empty list.
std::mutex clicks_mutex;
std::vector<std::optional<std::string>> clicks;
std::condition_variable clicks_changed;

void record_click(const char* url) {
  std::lock_guard lock(clicks_mutex);
  // A click on a notification posted without a URL arrives as null and is kept as nullopt, so it
  // still counts as a click.
  clicks.emplace_back(url ? std::optional<std::string>(url) : std::nullopt);
  clicks_changed.notify_all();
}

// Returns true once at least this many clicks are in, including those that came before the wait
// began. It does not show that no more were reported, so callers compare the whole list
// afterwards.
bool wait_for_clicks(std::size_t count) {
  std::unique_lock lock(clicks_mutex);
  return clicks_changed.wait_for(lock, kPatience, [&] { return clicks.size() >= count; });
}

// What has to hold when there is no notification service: the probe says 0, and show and both
// permission functions answer on the caller's thread before they return. Returns the first
// failure, or an empty text.
std::string unsupported_behaviour() {
  CHILD_CHECK(zavo_notif_supported() == 0, "supported, expected 0");
  zavo_notif_init(record_click);
  const auto caller = std::this_thread::get_id();
  ShowOutcome shown;
  auto answer = shown.answer.get_future();
  zavo_notif_show("t", "b", "https://x", record_show, &shown);
  // A wait of zero seconds only looks at the state, so the answer must have been given during the
  // call itself.
  CHILD_CHECK(answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
              "show did not answer before returning");
  const auto error = answer.get();
  CHILD_CHECK(
      error == std::optional<std::string>("UNUserNotificationCenter unavailable in this build"),
      "show answered: " + error.value_or("success"));
  CHILD_CHECK(shown.thread == caller, "show answered on another thread");
  // Both functions have the same signature, so one loop puts the same demands on them.
  for (auto* ask : {zavo_notif_permission_state, zavo_notif_request_permission}) {
    PermissionOutcome outcome;
    auto state = outcome.answer.get_future();
    ask(record_permission, &outcome);
    CHILD_CHECK(state.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                "permission did not answer before returning");
    // 0 is the answer without a service; with one, the permission case below expects 1.
    CHILD_CHECK(state.get() == 0, "permission other than 0");
    CHILD_CHECK(outcome.thread == caller, "permission answered on another thread");
  }
  return "";
}

class NativeNotifications : public ::testing::Test {
 protected:
  // In this style gtest starts the test binary afresh for the child instead of only forking, so
  // the child begins without the parent's threads or an earlier probe result.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(NativeNotifications, BusWithoutTheServiceIsUnsupported) {
  const auto scenario = [&]() {
    // Declared outside the block so that it outlives the bus. finish leaves by _exit, which runs
    // no destructors, so the bus must be gone and its folder removed before that call.
    std::string failure;
    {
      NotificationBus bus(std::nullopt);
      failure = bus.started() ? unsupported_behaviour() : "bus did not start";
    }
    finish(failure);
  };
  // The empty pattern matches whatever the child prints; only the exit code decides.
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(NativeNotifications, UnreachableBusIsUnsupportedAndNoBusIsStarted) {
  // A missing socket; and no address at all with a display set, where GLib
  // would autolaunch a bus that records itself under $HOME/.dbus.
  for (const bool with_address : {true, false}) {
    const auto scenario = [&]() {
      // This runs in the child, so the process id gives each of the two rounds its own folder.
      const auto home = std::filesystem::temp_directory_path() /
                        ("zavo-notif-home-" + std::to_string(::getpid()));
      std::filesystem::create_directories(home);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("DISPLAY", ":97", 1);
      ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
      if (with_address) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "missing").string()).c_str(),
                 1);
      } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      }
      std::string failure = unsupported_behaviour();
      // Looked at only when the behaviour was right, so the first failure message is not
      // overwritten.
      if (failure.empty() && std::filesystem::exists(home / ".dbus")) {
        failure = "a session bus was launched";
      }
      // Has to happen before finish, which does not return.
      std::filesystem::remove_all(home);
      finish(failure);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
  }
}

// What the service receives, for a server that parses markup and one that
// does not.
TEST_F(NativeNotifications, NotifyArgumentsAndBodyEscaping) {
  // The same body is posted in both cases; only the capabilities the service announces decide how
  // it must arrive.
  struct Case {
    const char* capabilities;
    const char* expected_body;
  };
  // With body-markup announced, the characters <, > and & must arrive escaped, so that the server
  // shows them as text. Without it the server would show the escapes themselves, so the body must
  // arrive unchanged.
  for (const Case& c : {Case{"body body-markup", "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href&gt;"},
                        Case{"body", "<b>bold</b> & <a href>"}}) {
    const auto scenario = [&]() {
      std::string failure;
      {
        NotificationBus bus(std::string(c.capabilities));
        // The checks run in a lambda because CHILD_CHECK returns from its function: a failed check
        // then leaves only the lambda, and the bus is still destroyed at the end of the block.
        failure = [&]() -> std::string {
          CHILD_CHECK(bus.started(), "bus did not start");
          CHILD_CHECK(zavo_notif_supported() == 1, "not supported");
          const std::string expected_body = c.expected_body;
          CHILD_CHECK(post("Titel", "<b>bold</b> & <a href>", "https://x/") == std::nullopt,
                      "first post failed");
          // The same post again must give a second notification of its own, which the call count
          // and the replaces_id check below confirm.
          CHILD_CHECK(post("Titel", "<b>bold</b> & <a href>", "https://x/") == std::nullopt,
                      "second post failed");
          // The byte ff can never occur in UTF-8, and e2 82 is a three-byte character cut off
          // after two. The null title and null URL are tried in the same post.
          CHILD_CHECK(post(nullptr, "bad \xff \xE2\x82 utf8", nullptr) == std::nullopt,
                      "invalid UTF-8 post failed");
          // 1,048,576 bytes, to show that a long body is not cut.
          const std::string large(1 << 20, 'x');
          CHILD_CHECK(post("large", large.c_str(), "") == std::nullopt, "1 MB post failed");
          const auto calls = bus.notify_calls();
          // Two equal posts, the invalid one and the large one. The check comes first because the
          // lines below index all four calls.
          CHILD_CHECK(calls.size() == 4, "expected 4 calls, got " + std::to_string(calls.size()));
          for (const NotifyCall& call : calls) {
            CHILD_CHECK(call.app_name == "Quilo Ruzorur", "app name " + call.app_name);
            CHILD_CHECK(call.replaces_id == 0, "replaces an earlier notification");
            // The extra parentheses keep the commas inside the braces from being taken as
            // separators of macro arguments.
            CHILD_CHECK((call.actions == std::vector<std::string>{"default", ""}),
                        "actions differ");
            CHILD_CHECK(call.sound_name == std::optional<std::string>("message-new-instant"),
                        "sound hint differs");
            // Together with the check above, this means that the sound is the only hint sent.
            CHILD_CHECK(call.hint_count == 1, "unexpected hints");
            // In the notification protocol, -1 leaves the time of expiry to the server.
            CHILD_CHECK(call.expire == -1, "expire differs");
          }
          CHILD_CHECK(calls[0].summary == "Titel", "title " + calls[0].summary);
          CHILD_CHECK(calls[0].body == expected_body, "body " + calls[0].body);
          CHILD_CHECK(calls[1].body == expected_body, "second body " + calls[1].body);
          CHILD_CHECK(calls[2].summary.empty(), "null title not empty");
          // Each bad stretch becomes one U+FFFD, written ef bf bd: one for ff, and one, not two,
          // for the cut-off pair.
          CHILD_CHECK(calls[2].body == "bad \xef\xbf\xbd \xef\xbf\xbd utf8",
                      "invalid UTF-8 not replaced");
          CHILD_CHECK(calls[3].body.size() == large.size(), "large body changed");
          return "";
        }();
      }
      finish(failure);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(NativeNotifications, PermissionIsGrantedLaterFromTheLayersThread) {
  const auto scenario = [&]() {
    std::string failure;
    {
      NotificationBus bus(std::string("body"));
      failure = [&]() -> std::string {
        CHILD_CHECK(bus.started(), "bus did not start");
        // Asking for the state and requesting permission must both report 1 when a service is
        // there.
        for (auto* ask : {zavo_notif_permission_state, zavo_notif_request_permission}) {
          PermissionOutcome outcome;
          auto state = outcome.answer.get_future();
          ask(record_permission, &outcome);
          CHILD_CHECK(state.wait_for(kPatience) == std::future_status::ready, "no answer");
          CHILD_CHECK(state.get() == 1, "not granted");
          // Unlike the unsupported case, the answer has to come from another thread. The id can be
          // read here because the future was already ready.
          CHILD_CHECK(outcome.thread != std::this_thread::get_id(), "answered inline");
        }
        return "";
      }();
    }
    finish(failure);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// Clicks come only from the service that gave the id, only for ids we posted
// and only for the default action; each id is clicked at most once. The mock
// numbers notifications 1, 2, 3, ...
TEST_F(NativeNotifications, ClicksReportTheUrlOfOurOwnNotificationsOnly) {
  const auto scenario = [&]() {
    std::string failure;
    {
      NotificationBus bus(std::string("body"));
      failure = [&]() -> std::string {
        CHILD_CHECK(bus.started(), "bus did not start");
        zavo_notif_init(record_click);
        // Each post waits for its answer before the next one starts, so these five get the ids 1
        // to 5 in this order.
        CHILD_CHECK(post("one", "", "https://example.com/a") == std::nullopt, "post 1");
        CHILD_CHECK(post("two", "", nullptr) == std::nullopt, "post 2");
        CHILD_CHECK(post("three", "", "https://example.com/c") == std::nullopt, "post 3");
        // Id 4 is used only by the forged signal, so its URL in the list would show that the
        // forgery was accepted.
        CHILD_CHECK(post("four", "", "https://example.com/d") == std::nullopt, "post 4");
        CHILD_CHECK(post("five", "", "https://example.com/e") == std::nullopt, "post 5");
        // Ignored: a forgery, an id never posted, another action, a
        // closed notification.
        CHILD_CHECK(bus.stranger_emits("ActionInvoked", g_variant_new("(us)", 4U, "default")),
                    "forgery not sent");
        CHILD_CHECK(bus.service_emits("ActionInvoked", g_variant_new("(us)", 77U, "default")),
                    "emit unknown");
        // Another action must not use up the id: the default click on 1 further down still has to
        // be reported.
        CHILD_CHECK(bus.service_emits("ActionInvoked", g_variant_new("(us)", 1U, "reply")),
                    "emit other action");
        CHILD_CHECK(bus.service_emits("NotificationClosed", g_variant_new("(uu)", 3U, 2U)),
                    "emit closed");
        // Id 3 was posted with a URL, so only the closing signal before this one explains why its
        // click must stay silent.
        CHILD_CHECK(bus.service_emits("ActionInvoked", g_variant_new("(us)", 3U, "default")),
                    "emit closed click");
        // Reported, in this order.
        CHILD_CHECK(bus.service_emits("ActionInvoked", g_variant_new("(us)", 1U, "default")),
                    "emit 1");
        // The first click used up id 1; a second report would put its URL in the list twice.
        CHILD_CHECK(bus.service_emits("ActionInvoked", g_variant_new("(us)", 1U, "default")),
                    "emit 1 again");
        CHILD_CHECK(bus.service_emits("ActionInvoked", g_variant_new("(us)", 2U, "default")),
                    "emit 2");
        // Comes last as a marker: the service's signals arrive in order, so once this click is in,
        // its earlier ones have been dealt with.
        CHILD_CHECK(bus.service_emits("ActionInvoked", g_variant_new("(us)", 5U, "default")),
                    "emit 5");
        CHILD_CHECK(wait_for_clicks(3), "clicks did not arrive");
        std::lock_guard lock(clicks_mutex);
        // The clicks on 1, 2 and 5. Id 2 was posted without a URL and is still reported, with
        // null. A wrongly accepted signal would shift or replace one of these entries.
        const std::vector<std::optional<std::string>> expected{
            std::string("https://example.com/a"), std::nullopt,
            std::string("https://example.com/e")};
        CHILD_CHECK(clicks == expected, "clicks differ: " + std::to_string(clicks.size()));
        return "";
      }();
    }
    finish(failure);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// Shared by many show calls: how many answers are outstanding and how many of them were errors,
// both guarded by the mutex.
struct Countdown {
  std::mutex mutex;
  std::condition_variable done;
  int left = 0;
  int failed = 0;
};

void count_show(void* context, const char* error) {
  auto* countdown = static_cast<Countdown*>(context);
  std::lock_guard lock(countdown->mutex);
  // A failed post counts down as well, so the wait ends and the failure is reported as such, not
  // as missing answers.
  if (error != nullptr) ++countdown->failed;
  if (--countdown->left == 0) countdown->done.notify_all();
}

// Only the latest 1,000 ids are kept: the oldest is forgotten.
TEST_F(NativeNotifications, RemembersTheLatestThousandNotifications) {
  const auto scenario = [&]() {
    std::string failure;
    {
      NotificationBus bus(std::string("body"));
      failure = [&]() -> std::string {
        CHILD_CHECK(bus.started(), "bus did not start");
        zavo_notif_init(record_click);
        Countdown countdown;
        // Set before the first post, because answers may come in while the loop is still posting.
        // One more than the 1,000 ids kept, so exactly one must be forgotten.
        countdown.left = 1001;
        for (int i = 1; i <= 1001; ++i) {
          const std::string url = "https://example.com/" + std::to_string(i);
          // The URL string ends with this pass of the loop, while the clicks come much later; they
          // can report the right text only if it was copied.
          zavo_notif_show("t", "b", url.c_str(), count_show, &countdown);
        }
        {
          std::unique_lock lock(countdown.mutex);
          CHILD_CHECK(countdown.done.wait_for(lock, kPatience, [&] { return countdown.left == 0; }),
                      "posts not answered");
          CHILD_CHECK(countdown.failed == 0, "posts failed");
        }
        // Of the ids 1 to 1001, 1 is the oldest and has been dropped; 2 is the oldest still kept
        // and 1001 the newest. Id 1 goes first, so a wrong report of it would be the first entry
        // in the list.
        for (const guint32 id : {1U, 2U, 1001U}) {
          CHILD_CHECK(bus.service_emits("ActionInvoked", g_variant_new("(us)", id, "default")),
                      "emit failed");
        }
        CHILD_CHECK(wait_for_clicks(2), "clicks did not arrive");
        // The click callback writes the list under this lock, so it is held while comparing.
        std::lock_guard lock(clicks_mutex);
        const std::vector<std::optional<std::string>> expected{
            std::string("https://example.com/2"), std::string("https://example.com/1001")};
        CHILD_CHECK(clicks == expected, "clicks differ: " + std::to_string(clicks.size()));
        return "";
      }();
    }
    finish(failure);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(NativeNotifications, PlainNotificationReportsTheBusError) {
  const auto scenario = [&]() {
    std::string failure;
    {
      // First a bus on which nobody owns the notification name: the error text handed back must
      // mention that name.
      NotificationBus bus(std::nullopt);
      failure = [&]() -> std::string {
        CHILD_CHECK(bus.started(), "bus did not start");
        const auto error = zavo_bridge::post_plain_notification("t", "b");
        CHILD_CHECK(
            error.has_value() && error->find("org.freedesktop.Notifications") != std::string::npos,
            "error: " + error.value_or("success"));
        return "";
      }();
    }
    {
      // A second bus in the same process. The plain post has to reach it although the first one
      // had no service.
      NotificationBus bus(std::string("body"));
      // Appended, so a failure from the first block is not lost when this one passes.
      failure += [&]() -> std::string {
        CHILD_CHECK(bus.started(), "bus did not start");
        CHILD_CHECK(zavo_bridge::post_plain_notification("t", "b") == std::nullopt,
                    "plain post failed");
        const auto calls = bus.notify_calls();
        // The size is tested first, which keeps calls[0] from being read on an empty list. A plain
        // notification carries no actions, unlike those of zavo_notif_show, which carry the
        // default one.
        CHILD_CHECK(calls.size() == 1 && calls[0].actions.empty() && calls[0].summary == "t" &&
                        calls[0].body == "b",
                    "plain call differs");
        return "";
      }();
    }
    finish(failure);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
