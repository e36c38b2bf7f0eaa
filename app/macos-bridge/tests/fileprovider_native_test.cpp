// The zavo_fp_* functions: round trips on the real domain manager stand-in
// in a temporary group folder, and through the seam a service that answers
// late, never, or with chosen results.
#include "zavo_bridge/fileprovider.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "zavo_bridge/fileprovider_seam.hpp"

namespace zavo_bridge::fileprovider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes a malloc'ed text; "<null>" for none.
std::string take(char* text) {
  if (text == nullptr) return "<null>";
  std::string out = text;
  std::free(text);
  return out;
}

class FpNativeTest : public ::testing::Test {
 protected:
  FpNativeTest() {
    // mkdtemp fills in the X characters in place, so the template must be a writable array;
    // afterwards it holds the real folder name, which becomes the home folder.
    char pattern[] = "/tmp/zfp-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    // Registering a name that spdlog already holds throws, so any logger left under this name is
    // dropped first.
    spdlog::drop("QuiloRuzorur::fileprovider");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    // Level and message only, so a captured line starts like "warning FileProvider ..." and can be
    // searched for as plain text.
    sink->set_pattern("%l %v");
    spdlog::register_logger(std::make_shared<spdlog::logger>("QuiloRuzorur::fileprovider", sink));
  }
  ~FpNativeTest() override {
    // A test may have installed its own service through this free function, whose effect does not
    // end with the fixture.
    install_service(nullptr, {});
    // The registered logger's sink writes into log_, which is destroyed right after this body, so
    // the registry must let go of it first.
    spdlog::drop("QuiloRuzorur::fileprovider");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // Reads the registry file from disk, so the checks see what was really stored and not what a
  // call returned. Parsing throws when the file is missing or empty.
  [[nodiscard]] static nlohmann::json registry() {
    std::ifstream in(platform::registry_file(platform::app_group_folder()));
    return nlohmann::json::parse(in);
  }

  fs::path home_;
  // The sink keeps a reference to this stream, so it must stay in place for as long as the logger
  // is registered.
  std::ostringstream log_;
};

TEST_F(FpNativeTest, RoundTripsOnTheDomainManager) {
  char* error = nullptr;
  // With no domains the list is an empty text, not null; take would turn null into "<null>".
  EXPECT_EQ(take(zavo_fp_list(&error)), "");
  // Removing an unknown id counts as success, unlike signalling it or asking for its root path,
  // which fail further down.
  EXPECT_EQ(zavo_fp_remove("nobody", nullptr, &error), 0);
  EXPECT_EQ(zavo_fp_register("dom.a", "A", &error), 0);
  EXPECT_EQ(zavo_fp_register("dom.b", "B", nullptr), 0);
  // Success leaves the error pointer untouched, so this one check covers the list, remove and
  // register calls above that were given it.
  EXPECT_EQ(error, nullptr);
  // The ids are separated by a newline, with none after the last.
  EXPECT_EQ(take(zavo_fp_list(&error)), "dom.a\ndom.b");

  // One call signals both the working set and the root, so two calls must leave each counter at 2.
  EXPECT_EQ(zavo_fp_signal("dom.a", &error), 0);
  EXPECT_EQ(zavo_fp_signal("dom.a", &error), 0);
  const auto entry = registry()["domains"][0];
  EXPECT_EQ(entry["signals"]["working_set"], 2);
  EXPECT_EQ(entry["signals"]["root"], 2);

  // No root reported by the serving side: no visible URL.
  EXPECT_EQ(take(zavo_fp_root_path("dom.a", &error)), "<null>");
  EXPECT_EQ(take(error), "no visible URL");
  // take has freed the text but cannot clear this variable. Without the reset a later null check
  // would fail on the stale pointer, or a later take could free it twice.
  error = nullptr;

  // Unknown ids: no manager for the domain.
  EXPECT_EQ(zavo_fp_signal("nobody", &error), -1);
  EXPECT_EQ(take(error), "no manager for domain");
  error = nullptr;
  EXPECT_EQ(take(zavo_fp_root_path("nobody", &error)), "<null>");
  EXPECT_EQ(take(error), "no manager for domain");
  error = nullptr;
  // Without an error pointer the result must be the same, just without the text.
  EXPECT_EQ(zavo_fp_signal("nobody", nullptr), -1);
  EXPECT_EQ(take(zavo_fp_root_path("nobody", nullptr)), "<null>");

  char* preserved = nullptr;
  EXPECT_EQ(zavo_fp_remove("dom.a", &preserved, &error), 0);
  EXPECT_EQ(preserved, nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(take(zavo_fp_list(nullptr)), "dom.b");
  // The service answered each call here within its bound, so no warning may have been logged.
  EXPECT_EQ(log_.str().find("timed out"), std::string::npos);
}

// Keeps every completion; answers only when told to.
class HeldService final : public DomainService {
 public:
  // The results a test chooses for signals and removals; left empty, they mean success and no kept
  // path.
  std::optional<platform::Error> signal_error;
  std::optional<fs::path> removal_path;
  std::optional<platform::Error> removal_error;
  // When false, the add, list and root answers wait for release(); when true, they are given
  // before the call returns. Signals and removals do not look at it.
  bool answer = false;
  int signals = 0;

  void add_domain(platform::Domain, platform::Completion completion) override {
    // The completion is copied into the closure, so it can still run after the call that brought
    // it has returned.
    held_.push_back([completion] { completion(std::nullopt); });
    if (answer) release();
  }
  void get_domains(platform::ListCompletion completion) override {
    held_.push_back([completion] {
      // The list is fixed whatever was registered, which is why the removal tests use the ids x
      // and y.
      completion({platform::Domain{"x", "x", false}, platform::Domain{"y", "y", false}},
                 std::nullopt);
    });
    if (answer) release();
  }
  void remove_domain(platform::Domain, platform::RemovalMode,
                     platform::RemovalCompletion completion) override {
    // Path and error are passed on together, so a test can have a removal report both at once.
    completion(removal_path, removal_error);
  }
  void signal_enumerator(std::string, platform::Container,
                         platform::Completion completion) override {
    // Counted before the answer, so a signal that fails is counted too.
    ++signals;
    completion(signal_error);
  }
  void get_user_visible_root(std::string, platform::RootCompletion completion) override {
    held_.push_back([completion] { completion(fs::path("/late/root"), std::nullopt); });
    if (answer) release();
  }

  void release() {
    // The list is taken out before anything runs: a completion that calls the service again then
    // appends to held_ and not to the vector being walked. The clear puts the moved-from vector
    // into a known state.
    auto held = std::move(held_);
    held_.clear();
    for (auto& run : held) run();
  }

 private:
  std::vector<std::function<void()>> held_;
};

TEST_F(FpNativeTest, BoundsThatPassReportNothingAndWarnOnce) {
  auto service = std::make_shared<HeldService>();
  // With both bounds at zero, and answers held back until release(), the waits have to give up.
  install_service(service, {.call = 0ms, .root = 0ms});
  char* error = nullptr;
  // An expired bound is not an error here: register and remove still return 0 and list gives an
  // empty text. Only the root path sets an error, the same one as for a domain without a root.
  EXPECT_EQ(zavo_fp_register("dom.a", "A", &error), 0);
  EXPECT_EQ(take(zavo_fp_list(&error)), "");
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(take(zavo_fp_root_path("dom.a", &error)), "<null>");
  EXPECT_EQ(take(error), "no visible URL");
  error = nullptr;
  char* preserved = nullptr;
  EXPECT_EQ(zavo_fp_remove("x", &preserved, &error), 0);
  EXPECT_EQ(preserved, nullptr);

  const std::string log = log_.str();
  for (const std::string call : {"register", "list", "root_path", "remove"}) {
    const std::string line = "warning FileProvider platform call timed out call=" + call;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and the last match are at the same place only if the line occurs exactly once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  }
  // The answers come in after the calls returned: they write into slots
  // nobody reads any more (clean under the address sanitizer).
  service->release();
}

TEST_F(FpNativeTest, FailingFirstSignalStepSkipsTheSecond) {
  auto service = std::make_shared<HeldService>();
  service->answer = true;
  service->signal_error = platform::Error{platform::ErrorCode::RegistryUnwritable, "disk full"};
  install_service(service, {});
  char* error = nullptr;
  // The platform error comes out as 2 here and in the removal test, apart from the -1 that an
  // unknown domain gives.
  EXPECT_EQ(zavo_fp_signal("dom.a", &error), 2);
  // A successful call signals two containers; a count of 1 shows that the second was not tried
  // after the first failed.
  EXPECT_EQ(service->signals, 1);
  EXPECT_EQ(take(error), service->signal_error->description());
}

TEST_F(FpNativeTest, RemovalReportingPathAndErrorSetsBoth) {
  auto service = std::make_shared<HeldService>();
  service->answer = true;
  service->removal_path = "/kept/items";
  service->removal_error = platform::Error{platform::ErrorCode::RegistryUnwritable, "cannot write"};
  install_service(service, {});
  char* preserved = nullptr;
  char* error = nullptr;
  // The failure must not hide the kept path: the caller gets the code, the path and the error text
  // together.
  EXPECT_EQ(zavo_fp_remove("y", &preserved, &error), 2);
  EXPECT_EQ(take(preserved), "/kept/items");
  EXPECT_EQ(take(error), service->removal_error->description());
  // Null out-parameters: the code alone.
  EXPECT_EQ(zavo_fp_remove("y", nullptr, nullptr), 2);
  EXPECT_EQ(take(zavo_fp_root_path("any", nullptr)), "/late/root");
}

}  // namespace
}  // namespace zavo_bridge::fileprovider
