// The answer channels of the permission and show operations, against stand-in
// native functions that answer inline, from another thread, or never.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quilo_ruzorur/notifications.hpp"

namespace QuiloRuzorur::notifications {
namespace {

// Set by the test before each ask; answer_inline reads it on the same thread, so it needs no lock.
int32_t next_state = 0;

// Calls back before permission_name has returned. That works because permission_name takes the
// future from the box before it calls `ask`; the callback then frees the box, and the value waits
// in the future's shared state.
void answer_inline(zavo_notif_permission_cb callback, void* context) {
  callback(context, next_state);
}

// Between answer_later and the callback these hold the only pointer to the box, so the callback
// must be called exactly once: never would leak the box, twice would free it twice.
zavo_notif_permission_cb held_callback = nullptr;
void* held_context = nullptr;

void answer_later(zavo_notif_permission_cb callback, void* context) {
  held_callback = callback;
  held_context = context;
}

// Deleting the box destroys its promise unsent, so the waiting get() throws std::future_error,
// which permission_name turns into "default".
void never_answer(zavo_notif_permission_cb, void* context) { discard_permission_context(context); }

TEST(NotificationPermission, NativeStatesReadAsWords) {
  const std::vector<std::pair<int32_t, std::string>> cases{
      {0, "default"}, {1, "granted"}, {2, "denied"}, {7, "default"}, {-1, "default"}};
  for (const auto& [state, word] : cases) {
    next_state = state;
    EXPECT_EQ(permission_name(answer_inline).get(), word) << state;
  }
}

TEST(NotificationPermission, AnswerFromAnotherThreadArrives) {
  auto word = permission_name(answer_later);
  // The join only ends the native side's part. The word itself is worked out later, on the thread
  // that calls get(), because permission_name returns a deferred future.
  std::thread([] { held_callback(held_context, 1); }).join();
  EXPECT_EQ(word.get(), "granted");
}

TEST(NotificationPermission, BoxFreedUnsentReadsDefault) {
  EXPECT_EQ(permission_name(never_answer).get(), "default");
}

// The error text, or nothing on success.
std::optional<std::string> error_of(const ShowResult& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Copies, because the pointers passed to the native side belong to strings local to show(). An
// empty optional records a null pointer, which keeps it apart from an empty text.
struct PostedCall {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> url;
};
std::vector<PostedCall> posted;
enum class ShowAnswer { Success, Error, FromThread, Dropped, InvalidUtf8 } show_answer;

std::optional<std::string> copy(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// Every branch must use up `context` exactly once, through the callback or through the discard,
// since both free the box.
void fake_show(const char* title, const char* body, const char* url, zavo_notif_show_cb callback,
               void* context) {
  posted.push_back({copy(title), copy(body), copy(url)});
  switch (show_answer) {
    case ShowAnswer::Success:
      callback(context, nullptr);
      break;
    case ShowAnswer::Error:
      callback(context, "The name is not activatable");
      break;
    case ShowAnswer::InvalidUtf8:
      // \xc3 opens a two-byte UTF-8 sequence that never continues, so the lossy conversion should
      // put U+FFFD (ef bf bd) in its place.
      callback(context, "bad \xc3");
      break;
    case ShowAnswer::FromThread:
      // Detaching is enough: the captures are copies, the literal lives for the whole program, and
      // the test's get() waits until the value is sent.
      std::thread([callback, context] { callback(context, "later"); }).detach();
      break;
    case ShowAnswer::Dropped:
      discard_show_context(context);
      break;
  }
}

class NotificationShow : public ::testing::Test {
 protected:
  void SetUp() override {
    posted.clear();
    // The other members keep their defaults, the real native functions; show() uses none of them.
    NativeFunctions functions;
    functions.show = fake_show;
    install_native_functions(functions);
  }
  void TearDown() override { install_native_functions(NativeFunctions{}); }
};

TEST_F(NotificationShow, AnswersReachTheCaller) {
  struct Case {
    ShowAnswer answer;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {ShowAnswer::Success, std::nullopt},
      {ShowAnswer::Error, "The name is not activatable"},
      {ShowAnswer::InvalidUtf8, "bad \xef\xbf\xbd"},
      {ShowAnswer::FromThread, "later"},
      {ShowAnswer::Dropped, "notification callback dropped"},
  };
  for (const Case& c : cases) {
    show_answer = c.answer;
    EXPECT_EQ(error_of(show("t", "b", std::nullopt).get()), c.expected)
        << static_cast<int>(c.answer);
  }
}

TEST_F(NotificationShow, NulBytesFailInOrderAndPostNothing) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view title;
    std::string_view body;
    std::optional<std::string_view> url;
    std::string error;
  };
  const std::vector<Case> cases{
      {"abc\0"sv, "b"sv, std::nullopt, "nul byte found in provided data at position: 3"},
      {"abc"sv, "bod\0y"sv, std::nullopt, "nul byte found in provided data at position: 3"},
      {"a\0"sv, "\0"sv, "\0"sv, "nul byte found in provided data at position: 1"},
      {"a"sv, "b"sv, "https://x/\0"sv, "nul byte found in provided data at position: 10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(show(c.title, c.body, c.url).get()), c.error) << c.error;
  }
  EXPECT_TRUE(posted.empty());
}

TEST_F(NotificationShow, TextsReachTheNativeSideAsGiven) {
  show_answer = ShowAnswer::Success;
  ASSERT_TRUE(show("Titel", "Text", std::nullopt).get());
  ASSERT_TRUE(show("", "", std::string_view()).get());
  ASSERT_TRUE(show("t", "b", "https://example.com/x").get());
  ASSERT_EQ(posted.size(), 3U);
  EXPECT_EQ(posted[0].title, "Titel");
  EXPECT_EQ(posted[0].body, "Text");
  EXPECT_EQ(posted[0].url, std::nullopt);
  EXPECT_EQ(posted[1].url, std::optional<std::string>(""));  // empty, not null
  EXPECT_EQ(posted[2].url, "https://example.com/x");
}

}  // namespace
}  // namespace QuiloRuzorur::notifications
