// zavo_passkey_run over a fake provider, with a thread standing in for the
// main queue: the refusals, reading the options, the credential JSON, the
// error codes, once-only reports and where the callback runs.
#include "zavo_bridge/passkey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zavo_bridge/passkey_seam.hpp"
#include "zavo_passkey_testing/thread_queue.hpp"

namespace zavo_bridge::passkey {
namespace {

namespace platform = zavo_platform::passkey;
using zavo_passkey_testing::ThreadQueue;
using Json = nlohmann::json;
using namespace std::chrono_literals;
// Upper bound for each wait on another thread, so a lost report or a stuck queue ends as a test
// failure rather than a hang. Waits return as soon as their condition holds, so passing tests
// don't pay for the length.
constexpr auto kPatience = 30s;

// Stands in for the system provider and keeps each ceremony open until the test ends it: perform
// only records the request, the anchor and the completion, and complete later fires the oldest
// stored completion. The mutex guards the three containers, because perform and complete can run
// on different threads.
class FakePlatform final : public platform::PasskeyPlatform {
 public:
  bool provider = true;
  // Read without the mutex, so a test changes it only between ceremonies.
  bool exclusion = true;

  [[nodiscard]] bool provider_available() const override { return provider; }
  [[nodiscard]] bool supports_excluded_credentials() const override { return exclusion; }
  void perform(platform::Request request, void* anchor, platform::Completion done) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    anchors_.push_back(anchor);
    pending_.push_back(std::move(done));
  }

  // Returns a copy, so callers can look at it without holding the lock. Requests are never
  // removed, so back() is the latest one and an index stays valid for the whole test.
  [[nodiscard]] std::vector<platform::Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  [[nodiscard]] void* anchor(std::size_t i) {
    std::lock_guard lock(mutex_);
    return anchors_.at(i);
  }
  // Completes the oldest request from this (non-queue) thread, `times` times.
  void complete(const platform::Outcome& outcome, int times = 1) {
    // The completion is moved out under the lock but called after the lock is released. Calling it
    // inside would deadlock if it led back into this object, since std::mutex is not recursive.
    platform::Completion done;
    {
      std::lock_guard lock(mutex_);
      // Needs a pending request, because front() on an empty deque is undefined. Tests get there
      // through start, or after checking that the call was not refused.
      done = std::move(pending_.front());
      pending_.pop_front();
    }
    for (int i = 0; i < times; ++i) done(outcome);
  }

 private:
  std::mutex mutex_;
  std::vector<platform::Request> requests_;
  std::vector<void*> anchors_;
  std::deque<platform::Completion> pending_;
};

// One callback invocation. An absent value means that the callback got a null pointer, which keeps
// null apart from an empty string.
struct Report {
  std::optional<std::string> response;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::thread::id thread;
};

// The callback's context: every report of one call.
struct Reports {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Report> reports;

  static void callback(void* context, const char* response, const char* code, const char* message) {
    // The context pointer is the Reports object handed to zavo_passkey_run, so that object must
    // stay alive until the last callback for the call has returned.
    auto* self = static_cast<Reports*>(context);
    auto text = [](const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; };
    {
      std::lock_guard lock(self->mutex);
      // The texts are copied into strings, so a report doesn't depend on the callback's pointers
      // afterwards. The thread id is taken here because this is the thread under test.
      self->reports.push_back(
          {text(response), text(code), text(message), std::this_thread::get_id()});
    }
    self->arrived.notify_all();
  }

  // Gives the first report without removing it. The predicate also covers a report that came
  // before the wait began; on timeout the test is marked failed and an empty Report comes back, so
  // callers needn't handle an empty vector.
  Report wait() {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(arrived.wait_for(lock, kPatience, [this] { return !reports.empty(); }));
    return reports.empty() ? Report{} : reports.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return reports.size();
  }
};

// Retains minus releases over all anchors. It is atomic because the hooks need not run on the
// test's own thread.
std::atomic<int> anchor_refs{0};
void* count_retain(void* anchor) {
  ++anchor_refs;
  return anchor;
}
void count_release(void*) { --anchor_refs; }

// One byte per character, with no terminating zero added.
platform::Bytes bytes(std::string_view text) { return platform::Bytes(text.begin(), text.end()); }

// Installs a fresh fake, queue and pair of anchor hooks for each test, and takes them out again
// afterwards. Tests use run for calls expected to report by themselves, and start followed by
// complete for ceremonies that reach the provider.
class PasskeyNativeTest : public ::testing::Test {
 protected:
  // The two members are built by their initializers before this body runs, although they are
  // declared further down.
  PasskeyNativeTest() { install(fake_, queue_, {count_retain, count_release}); }
  ~PasskeyNativeTest() override {
    // Work already posted finishes first, so that releases made on the queue are counted before
    // the balance is checked.
    drain();
    install(nullptr, nullptr);
    EXPECT_EQ(anchor_refs.load(), 0);
  }

  Report run(bool registration, const char* options, void* anchor = nullptr) {
    Reports reports;
    zavo_passkey_run(registration ? 1 : 0, options, anchor, Reports::callback, &reports);
    Report report = reports.wait();
    // A second report for the same call would be queued by now, so draining before counting
    // exposes it. It also lets the callback return before the local Reports goes away.
    drain();
    EXPECT_EQ(reports.count(), 1u);
    return report;
  }

  // Waits until the queue has run everything posted so far.
  void drain() {
    std::promise<void> done;
    // Capturing the promise by reference works because this function waits for the posted task
    // before the promise leaves scope.
    queue_->post([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  }

  // Starts a ceremony whose request reaches the fake provider.
  void start(Reports& reports, bool registration, const std::string& options,
             void* anchor = nullptr) {
    zavo_passkey_run(registration ? 1 : 0, options.c_str(), anchor, Reports::callback, &reports);
    drain();
    // The message after << is evaluated only when the check fails, that is, when a report exists,
    // so front() is not called on an empty vector.
    ASSERT_EQ(reports.count(), 0u) << reports.reports.front().message.value_or("");
  }

  std::shared_ptr<FakePlatform> fake_ = std::make_shared<FakePlatform>();
  std::shared_ptr<ThreadQueue> queue_ = std::make_shared<ThreadQueue>();
};

const std::string kCreation = R"({"rp":{"id":"quilo.example","name":"Quilo"},
  "user":{"id":"dXNlcg","name":"anna"},"challenge":"Y2hhbGxlbmdl"})";
const std::string kRequest = R"({"rpId":"quilo.example","challenge":"Y2hhbGxlbmdl"})";

TEST_F(PasskeyNativeTest, WithoutAProviderEveryCallIsUnsupportedOnTheQueue) {
  // Replaces the fake with the platform's own provider; the drain, the hooks and the queue stay
  // those of the fixture.
  install(platform::system_platform(), queue_, {count_retain, count_release});
  for (const bool registration : {true, false}) {
    const Report report = run(registration, kCreation.c_str());
    EXPECT_EQ(report.response, std::nullopt);
    EXPECT_EQ(report.code, "unsupported");
    EXPECT_EQ(report.message, "Passkeys require macOS 12");
    EXPECT_EQ(report.thread, queue_->id());
  }
}

TEST_F(PasskeyNativeTest, OptionsThatAreNoJsonObjectAreRefused) {
  // "[]", "null" and a bare string parse as JSON but are not objects; the cut-off brace and the
  // 0xff bytes do not parse. Both groups must give the same message.
  for (const char* options : {"[]", "null", "", "{", "\"x\"", "{\"a\":\xff}", "\xff"}) {
    const Report report = run(true, options);
    EXPECT_EQ(report.code, "failed") << options;
    EXPECT_EQ(report.message, "Invalid options JSON") << options;
  }
  EXPECT_EQ(run(false, nullptr).message, "Invalid options JSON");
  // Refusal happens before the provider is asked, so no request may have been recorded.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(PasskeyNativeTest, CreationOptionsAreReadIntoTheRequest) {
  struct Case {
    std::string options;
    std::optional<std::string> rp;  // none: malformed
  };
  // A string in rp.id wins over the top-level rpId; when rp.id is missing or, like 7, not a
  // string, rpId is used. With neither, the options are malformed, as they are without a usable
  // user id, user name or challenge.
  const std::vector<Case> cases = {
      {kCreation, "quilo.example"},
      {R"({"rpId":"top.example","user":{"id":"dXNlcg","name":"a"},"challenge":"Y2hhbGxlbmdl"})",
       "top.example"},
      {R"({"rp":{"id":"rp.example"},"rpId":"top.example","user":{"id":"dXNlcg","name":"a"},"challenge":"Y2hhbGxlbmdl"})",
       "rp.example"},
      {R"({"rp":{"id":7},"rpId":"top.example","user":{"id":"dXNlcg","name":"a"},"challenge":"Y2hhbGxlbmdl"})",
       "top.example"},
      {R"({"rp":{"name":"x"},"user":{"id":"dXNlcg","name":"a"},"challenge":"Y2hhbGxlbmdl"})",
       std::nullopt},
      {R"({"rpId":"r","user":{"id":"","name":"a"},"challenge":"Y2hhbGxlbmdl"})", std::nullopt},
      {R"({"rpId":"r","user":{"id":"dXNlcg"},"challenge":"Y2hhbGxlbmdl"})", std::nullopt},
      {R"({"rpId":"r","user":"anna","challenge":"Y2hhbGxlbmdl"})", std::nullopt},
      {R"({"rpId":"r","user":{"id":"dXNlcg","name":"a"},"challenge":""})", std::nullopt},
      // 4n+1 characters and a foreign character never decode.
      {R"({"rpId":"r","user":{"id":"dXNlcg","name":"a"},"challenge":"Y2hhb"})", std::nullopt},
      {R"({"rpId":"r","user":{"id":"dXNl*g","name":"a"},"challenge":"Y2hhbGxlbmdl"})",
       std::nullopt},
      {R"({"rpId":"r","user":{"id":"dX=Nlcg","name":"a"},"challenge":"Y2hhbGxlbmdl"})",
       std::nullopt},
  };
  // Index of the next accepted case among the fake's requests. Refused cases never reach the fake,
  // so it advances only for accepted ones.
  std::size_t started = 0;
  for (const Case& c : cases) {
    Reports reports;
    zavo_passkey_run(1, c.options.c_str(), nullptr, Reports::callback, &reports);
    drain();
    if (!c.rp) {
      ASSERT_EQ(reports.count(), 1u) << c.options;
      EXPECT_EQ(reports.reports[0].message, "Malformed creation options") << c.options;
      continue;
    }
    ASSERT_EQ(reports.count(), 0u) << c.options;
    const auto request = std::get<platform::RegistrationRequest>(fake_->requests().at(started++));
    EXPECT_EQ(request.relying_party_id, *c.rp);
    // "dXNlcg" is the unpadded base64url of the four bytes "user", and "Y2hhbGxlbmdl" that of
    // "challenge".
    EXPECT_EQ(request.user_id, bytes("user"));
    EXPECT_EQ(request.challenge, bytes("challenge"));
    // The failure's content doesn't matter here: it ends the ceremony, since the next case would
    // be refused while this one is running.
    fake_->complete(platform::Failure{"D", 1, "x"});
    reports.wait();
    drain();
  }
}

TEST_F(PasskeyNativeTest, StandardBase64AndPaddingDecodeLikeBase64Url) {
  // 0xfb 0xff 0xbf: "+/+/" in standard base64, "-_-_" in base64url.
  for (const char* challenge : {"-_-_", "+/+/", "+_-/"}) {
    Reports reports;
    start(reports, false, std::string(R"({"rpId":"r","challenge":")") + challenge + "\"}");
    const auto request = std::get<platform::AssertionRequest>(fake_->requests().back());
    EXPECT_EQ(request.challenge, (platform::Bytes{0xfb, 0xff, 0xbf})) << challenge;
    fake_->complete(platform::Failure{"D", 1, "x"});
    reports.wait();
  }
  Reports padded;
  start(padded, false, R"({"rpId":"r","challenge":"YQ=="})");
  EXPECT_EQ(std::get<platform::AssertionRequest>(fake_->requests().back()).challenge, bytes("a"));
  fake_->complete(platform::Failure{"D", 1, "x"});
  padded.wait();
}

TEST_F(PasskeyNativeTest, VerificationAndDescriptorListsReachTheRequest) {
  // Of the five excluded entries two survive: "YQ" gives "a" and "Yg" gives "b". The bare string,
  // the undecodable "*" and the empty id are dropped without failing the call.
  const std::string creation = R"({"rpId":"r","user":{"id":"dXNlcg","name":"a"},
    "challenge":"Y2hhbGxlbmdl","authenticatorSelection":{"userVerification":"Preferred!"},
    "excludeCredentials":[{"id":"YQ","type":"public-key"},"YQ",{"id":"*"},{"id":""},{"id":"Yg"}]})";
  Reports first;
  start(first, true, creation);
  auto registration = std::get<platform::RegistrationRequest>(fake_->requests().back());
  // The value is handed on as written; the bridge does not check it against a list of known words.
  EXPECT_EQ(registration.user_verification, "Preferred!");
  ASSERT_TRUE(registration.excluded_credentials);
  EXPECT_EQ(*registration.excluded_credentials,
            (std::vector<platform::Bytes>{bytes("a"), bytes("b")}));
  fake_->complete(platform::Failure{"D", 1, "x"});
  first.wait();
  drain();

  // A provider without exclusion support (before 14.4) gets no list at all.
  fake_->exclusion = false;
  Reports second;
  start(second, true, creation);
  registration = std::get<platform::RegistrationRequest>(fake_->requests().back());
  EXPECT_FALSE(registration.excluded_credentials);
  fake_->complete(platform::Failure{"D", 1, "x"});
  second.wait();
  drain();

  Reports third;
  start(third, false,
        R"({"rpId":"r","challenge":"Y2hhbGxlbmdl","userVerification":"required",
            "allowCredentials":[7,{"id":"YQ"},{"id":"Y"}]})");
  auto assertion = std::get<platform::AssertionRequest>(fake_->requests().back());
  EXPECT_EQ(assertion.user_verification, "required");
  // The 7 is no object and "Y" is a 4n+1 length, so only "YQ" remains.
  EXPECT_EQ(*assertion.allowed_credentials, (std::vector<platform::Bytes>{bytes("a")}));
  fake_->complete(platform::Failure{"D", 1, "x"});
  third.wait();
  drain();

  Reports fourth;
  start(fourth, false, R"({"rpId":"r","challenge":"Y2hhbGxlbmdl","allowCredentials":[]})");
  assertion = std::get<platform::AssertionRequest>(fake_->requests().back());
  // A missing setting stays absent, while an empty allow list arrives as a present but empty list.
  // The two must not be confused.
  EXPECT_FALSE(assertion.user_verification);
  ASSERT_TRUE(assertion.allowed_credentials);
  EXPECT_TRUE(assertion.allowed_credentials->empty());
  fake_->complete(platform::Failure{"D", 1, "x"});
  fourth.wait();

  // The first lacks rpId; the second has a five-character challenge, which cannot decode.
  EXPECT_EQ(run(false, R"({"challenge":"Y2hhbGxlbmdl"})").message, "Malformed request options");
  EXPECT_EQ(run(false, R"({"rpId":"r","challenge":"Y2hhb"})").message, "Malformed request options");
}

TEST_F(PasskeyNativeTest, ARegistrationReportsTheCredentialJson) {
  Reports reports;
  start(reports, true, kCreation);
  // The id bytes 0xfb 0xff split into 62, 63 and 60, the last padded with two zero bits, which
  // spells "-_8" without "=".
  fake_->complete(platform::RegistrationCredential{
      platform::Bytes{0xfb, 0xff}, bytes("{\"type\":\"webauthn.create\"}"), bytes("att")});
  const Report report = reports.wait();
  EXPECT_EQ(report.code, std::nullopt);
  EXPECT_EQ(report.message, std::nullopt);
  EXPECT_EQ(report.thread, queue_->id());
  ASSERT_TRUE(report.response);
  // The JSON must be compact. None of the expected values contains a space, so any space would
  // come from formatting.
  EXPECT_EQ(report.response->find(' '), std::string::npos);
  // Both sides are parsed before comparing, so the order of the keys doesn't matter.
  EXPECT_EQ(Json::parse(*report.response),
            Json::parse(R"({"id":"-_8","rawId":"-_8","type":"public-key",
              "authenticatorAttachment":"platform","clientExtensionResults":{},
              "response":{"clientDataJSON":"eyJ0eXBlIjoid2ViYXV0aG4uY3JlYXRlIn0",
                "attestationObject":"YXR0","transports":["internal","hybrid"]}})"));
}

TEST_F(PasskeyNativeTest, AnAssertionCarriesAUserHandleOnlyWhenThereIsOne) {
  for (const bool with_user : {true, false}) {
    Reports reports;
    start(reports, false, kRequest);
    // An empty user handle stands for none: the key must then be left out of the response, not
    // sent as an empty string.
    fake_->complete(platform::AssertionCredential{bytes("id"), bytes("cd"), bytes("ad"),
                                                  bytes("sig"),
                                                  with_user ? bytes("u") : platform::Bytes{}});
    const Report report = reports.wait();
    ASSERT_TRUE(report.response);
    const Json response = Json::parse(*report.response).at("response");
    EXPECT_EQ(response.at("clientDataJSON"), "Y2Q");
    EXPECT_EQ(response.at("authenticatorData"), "YWQ");
    EXPECT_EQ(response.at("signature"), "c2ln");
    EXPECT_EQ(response.contains("userHandle"), with_user);
    if (with_user) {
      EXPECT_EQ(response.at("userHandle"), "dQ");
    }
    drain();
  }
}

TEST_F(PasskeyNativeTest, ProviderOutcomesMapToCodes) {
  struct Case {
    platform::Outcome outcome;
    std::string code;
    std::string message;
  };
  // Code 1001 means "cancelled" only in the authorization domain. The two 1004 cases differ only
  // in their message, so that text decides between "not_configured" and "failed". Provider
  // messages pass through unchanged, whatever their language.
  const std::vector<Case> cases = {
      {platform::Failure{platform::kAuthorizationErrorDomain, 1001, "Vorgang abgebrochen"},
       "cancelled", "Vorgang abgebrochen"},
      {platform::Failure{"OtherDomain", 1001, "x"}, "failed", "x"},
      {platform::Failure{platform::kAuthorizationErrorDomain, 1004,
                         "Application is not associated with Domain: Associated Domain missing"},
       "not_configured", "Application is not associated with Domain: Associated Domain missing"},
      {platform::Failure{platform::kAuthorizationErrorDomain, 1004, "boom"}, "failed", "boom"},
      {platform::RegistrationCredential{bytes("id"), bytes("cd"), std::nullopt}, "failed",
       "Missing attestation object"},
      {platform::OtherCredential{}, "failed", "Unexpected credential type"},
  };
  for (const Case& c : cases) {
    Reports reports;
    start(reports, true, kCreation);
    fake_->complete(c.outcome);
    const Report report = reports.wait();
    EXPECT_EQ(report.response, std::nullopt);
    EXPECT_EQ(report.code, c.code);
    EXPECT_EQ(report.message, c.message);
    drain();
  }
}

TEST_F(PasskeyNativeTest, OneCeremonyAtATimeAndOneReportPerCeremony) {
  Reports first;
  start(first, true, kCreation);
  // The second call is refused while the first runs; the first is unaffected.
  EXPECT_EQ(run(false, kRequest.c_str()).message, "A passkey ceremony is already running");
  // Still one request: the refused call did not reach the provider.
  EXPECT_EQ(fake_->requests().size(), 1u);

  // A provider that completes twice, from another thread: one report, on the queue.
  std::thread provider([&] {
    // The ceremony is a registration, yet an assertion credential counts as a response: the kind
    // of credential is not matched against the kind of call.
    fake_->complete(
        platform::AssertionCredential{bytes("i"), bytes("c"), bytes("a"), bytes("s"), {}}, 2);
  });
  // After the join both completions have been delivered, so the drain below covers anything the
  // second one posted.
  provider.join();
  const Report report = first.wait();
  drain();
  EXPECT_TRUE(report.response);
  EXPECT_EQ(report.thread, queue_->id());
  EXPECT_EQ(first.count(), 1u);

  // The ceremony is over: the next one starts.
  Reports next;
  start(next, false, kRequest);
  fake_->complete(platform::Failure{"D", 1, "x"});
  EXPECT_EQ(next.wait().code, "failed");
}

TEST_F(PasskeyNativeTest, TheAnchorIsKeptUntilTheCeremonyEnds) {
  // Only the address matters; the hooks count and never read through the pointer.
  int window = 0;
  Reports reports;
  start(reports, true, kCreation, &window);
  EXPECT_EQ(fake_->anchor(0), &window);
  // Exactly one retain is outstanding while the provider holds the request.
  EXPECT_EQ(anchor_refs.load(), 1);
  fake_->complete(platform::Failure{"D", 1, "x"});
  reports.wait();
  // The report may arrive before the anchor is released, so the count is read only once the queue
  // has run dry.
  drain();
  EXPECT_EQ(anchor_refs.load(), 0);
  // A refused call lets go of it too (checked by the fixture).
  run(true, "[]", &window);
}

}  // namespace
}  // namespace zavo_bridge::passkey
