// run_ceremony against a scripted native side and a manual clock: the NUL
// check, reports on other threads, the five-minute limit with a late report,
// the reply record; and once through the real zavo_passkey_run.
#include "quilo_ruzorur/passkey.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "zavo_bridge/passkey_seam.hpp"
#include "zavo_passkey_testing/thread_queue.hpp"

namespace QuiloRuzorur::passkey {
namespace {

using namespace std::chrono_literals;
using zavo_core::time::ManualClock;

// The native side of the test: remembers each call; the test reports.
struct ScriptedNative {
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  int flag = -1;
  std::string options;
  void* anchor = nullptr;
  void* context = nullptr;

  // CeremonyDeps::run is a plain function pointer, and its only free argument is the report
  // context, so run finds the test's instance through this pointer. It must be set before a
  // ceremony starts.
  static ScriptedNative* current;
  static void run(int registration, const char* options, void* anchor, zavo_passkey_cb callback,
                  void* context) {
    EXPECT_EQ(callback, &on_ceremony_result);
    std::lock_guard lock(current->mutex);
    ++current->calls;
    current->flag = registration;
    // Copied, because the pointer refers to a local string of run_ceremony that is gone once the
    // wait ends.
    current->options = options;
    current->anchor = anchor;
    current->context = context;
    current->called.notify_all();
  }
  // Blocks until run has recorded a call, then hands out its context; the test can then read the
  // recorded fields without the lock, since one ceremony writes them just once. The count is not
  // reset, so a second call in the same test would not be waited for.
  void* wait_for_call() {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(called.wait_for(lock, 30s, [this] { return calls > 0; }));
    return context;
  }
};
ScriptedNative* ScriptedNative::current = nullptr;

class RunCeremonyTest : public ::testing::Test {
 protected:
  RunCeremonyTest() { ScriptedNative::current = &native_; }
  ~RunCeremonyTest() override { ScriptedNative::current = nullptr; }

  // The lambda owns the options text, as run_ceremony takes only a view of it. A future from
  // std::async joins in its destructor, so the thread cannot outlive the fixture members it uses.
  std::future<CeremonyOutcome> start(CeremonyKind kind, std::string options, void* anchor) {
    return std::async(std::launch::async, [this, kind, options = std::move(options), anchor] {
      return run_ceremony(kind, options, anchor, deps_);
    });
  }

  ScriptedNative native_;
  ManualClock clock_;
  CeremonyDeps deps_{&ScriptedNative::run, &clock_, 300s};
};

TEST_F(RunCeremonyTest, OptionsWithANulByteNeverReachTheNativeSide) {
  using namespace std::string_literals;
  // The s suffix keeps the length: as a plain C string, "{}\0" would end after two characters and
  // pass the NUL check.
  for (const std::string& options : {"\0"s, "{\"a\":\0}"s, "{}\0"s}) {
    const auto outcome = run_ceremony(CeremonyKind::Registration, options, nullptr, deps_);
    EXPECT_EQ(outcome, (CeremonyOutcome{std::nullopt, "failed", "Options contain a NUL byte"}));
  }
  EXPECT_EQ(native_.calls, 0);
}

TEST_F(RunCeremonyTest, AReportFromAnotherThreadIsTheOutcome) {
  int window = 0;
  auto waiting = start(CeremonyKind::Assertion, "{\"rpId\":\"x\"}", &window);
  void* context = native_.wait_for_call();
  EXPECT_EQ(native_.flag, 0);
  EXPECT_EQ(native_.options, "{\"rpId\":\"x\"}");
  EXPECT_EQ(native_.anchor, &window);
  // The report frees the context, so each context is reported exactly once. The outcome is stored
  // before the slot closes, and the wait checks it first, so it is not mistaken for a ceremony
  // without a result.
  std::thread([context] {
    on_ceremony_result(context, "{\"id\":\"a\"}", nullptr, nullptr);
  }).join();
  const CeremonyOutcome outcome = waiting.get();
  EXPECT_EQ(outcome, (CeremonyOutcome{"{\"id\":\"a\"}", std::nullopt, std::nullopt}));
  EXPECT_EQ(bridge_result(outcome).dump(), R"({"success":true,"response":"{\"id\":\"a\"}"})");
}

TEST_F(RunCeremonyTest, ErrorReportsKeepTheirTextsAndInvalidUtf8IsReplaced) {
  auto waiting = start(CeremonyKind::Registration, "{}", nullptr);
  void* context = native_.wait_for_call();
  EXPECT_EQ(native_.flag, 1);
  // The byte 0xFF never occurs in UTF-8. Without the replacement, dump() in bridge_result's check
  // would throw.
  on_ceremony_result(context, nullptr, "cancelled", "abgebrochen \xff");
  const CeremonyOutcome outcome = waiting.get();
  EXPECT_EQ(outcome, (CeremonyOutcome{std::nullopt, "cancelled", "abgebrochen \uFFFD"}));
  EXPECT_EQ(bridge_result(outcome).dump(),
            R"({"success":false,"error":"cancelled","message":"abgebrochen �"})");
}

TEST_F(RunCeremonyTest, WithinTheLimitTheReportStillCounts) {
  auto waiting = start(CeremonyKind::Registration, "{}", nullptr);
  void* context = native_.wait_for_call();
  // Whether the waiting thread took its deadline before or after this step, 1 s or 300 s remain.
  // The 200 ms of real time below let it look at the clock several times.
  clock_.advance(299s);
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  on_ceremony_result(context, "{}", nullptr, nullptr);
  EXPECT_EQ(waiting.get().response, "{}");
}

TEST_F(RunCeremonyTest, AfterFiveMinutesTheWaitEndsAndALateReportIsDiscarded) {
  auto waiting = start(CeremonyKind::Registration, "{}", nullptr);
  void* context = native_.wait_for_call();
  // Each step lies past any deadline taken before it, however late the
  // waiting thread read the clock.
  while (waiting.wait_for(20ms) != std::future_status::ready) clock_.advance(301s);
  EXPECT_EQ(waiting.get(), (CeremonyOutcome{std::nullopt, "failed", "Ceremony timed out"}));
  // The late report frees its context (LeakSanitizer would tell) and goes nowhere.
  on_ceremony_result(context, "{\"late\":true}", nullptr, nullptr);
}

TEST(RunCeremonyNativeTest, WithoutAPasskeyProviderTheCeremonyIsUnsupported) {
  auto queue = std::make_shared<zavo_passkey_testing::ThreadQueue>();
  zavo_bridge::passkey::install(nullptr, queue, {[](void* a) { return a; }, [](void*) {}});
  // Default deps: the real entry and the system clock. The slot's lock is taken only after the
  // native call returns, so even a report made during that call cannot deadlock.
  const CeremonyOutcome outcome = run_ceremony(CeremonyKind::Registration, "", nullptr);
  zavo_bridge::passkey::install(nullptr, nullptr);
  EXPECT_EQ(bridge_result(outcome).dump(),
            R"({"success":false,"error":"unsupported","message":"Passkeys require macOS 12"})");
}

}  // namespace
}  // namespace QuiloRuzorur::passkey
