/*
 * Exercises DomainManager end to end on real files in a temporary folder. Small helpers turn its
 * asynchronous calls into blocking ones through Await, so a test reads as a plain sequence of
 * requests and checks. The fixture gives each test its own folder and direct access to the
 * registry text, both to plant a registry and to inspect what was stored. Beyond ordinary use, the
 * tests cover damaged registries, destruction with requests pending, and several processes writing
 * at once.
 */
#include "zavo_platform/fileprovider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

namespace zavo_platform::fileprovider {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Guards against a completion that never comes; a healthy request takes
// milliseconds.
constexpr auto kHang = std::chrono::seconds(30);

// Waits for one request's completion and returns what it delivered.
template <class... Values>
class Await {
 public:
  // The completion keeps a pointer to this object, so the object must outlive the request; the
  // helpers below ensure that by blocking in get before it leaves scope. It serves one request
  // only, as a promise can be set once.
  std::function<void(Values...)> completion() {
    return [this](Values... values) { promise_.set_value({std::move(values)...}); };
  }
  std::tuple<Values...> get() {
    auto future = promise_.get_future();
    // Aborting is deliberate: returning would destroy the promise while a late completion could
    // still write to it.
    if (future.wait_for(kHang) != std::future_status::ready) std::abort();
    return future.get();
  }

 private:
  std::promise<std::tuple<Values...>> promise_;
};

std::optional<Error> add(DomainManager& manager, Domain domain) {
  Await<std::optional<Error>> done;
  manager.add_domain(std::move(domain), done.completion());
  return std::get<0>(done.get());
}

std::tuple<std::vector<Domain>, std::optional<Error>> list(DomainManager& manager) {
  Await<std::vector<Domain>, std::optional<Error>> done;
  manager.get_domains(done.completion());
  return done.get();
}

std::tuple<std::optional<fs::path>, std::optional<Error>> remove(DomainManager& manager,
                                                                 std::string identifier,
                                                                 RemovalMode mode) {
  Await<std::optional<fs::path>, std::optional<Error>> done;
  // Removal matches on the identifier alone, so the other two fields can be left blank.
  manager.remove_domain(Domain{std::move(identifier), "", false}, mode, done.completion());
  return done.get();
}

std::optional<Error> signal(DomainManager& manager, std::string identifier, Container container) {
  Await<std::optional<Error>> done;
  manager.signal_enumerator(std::move(identifier), container, done.completion());
  return std::get<0>(done.get());
}

std::tuple<std::optional<fs::path>, std::optional<Error>> root(DomainManager& manager,
                                                               std::string identifier) {
  Await<std::optional<fs::path>, std::optional<Error>> done;
  manager.get_user_visible_root(std::move(identifier), done.completion());
  return done.get();
}

std::optional<Error> report(DomainManager& manager, std::string identifier, DomainStorage storage) {
  Await<std::optional<Error>> done;
  manager.report_storage(std::move(identifier), std::move(storage), done.completion());
  return std::get<0>(done.get());
}

std::vector<std::string> identifiers(const std::vector<Domain>& domains) {
  std::vector<std::string> ids;
  for (const auto& d : domains) ids.push_back(d.identifier);
  return ids;
}

// Each test gets a fresh temp_, with the group folder named inside it but not yet created, so a
// test can tell whether a request creates it. Files that do not belong to the registry go directly
// into temp_.
class DomainManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/zavo-fp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp_ = pattern;
    group_ = temp_ / "group";
  }
  void TearDown() override {
    // With an error code, a failed cleanup is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(temp_, ec);
  }

  // Writes past the manager and its lock, so it may be called only while no request is running.
  // The stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the next request.
  void write_registry(const std::string& text) const {
    fs::create_directories(group_);
    std::ofstream(registry_file(group_), std::ios::binary) << text;
  }
  std::string registry_text() const {
    std::ifstream in(registry_file(group_), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Json registry_json() const { return Json::parse(registry_text()); }

  fs::path temp_;
  fs::path group_;
};

TEST_F(DomainManagerTest, AddKeepsOrderAndUpdatesAnExistingIdentifierInPlace) {
  DomainManager manager(group_);
  // With no folder and no file yet, the list is empty and there is no error.
  auto [empty, none] = list(manager);
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(none);
  EXPECT_FALSE(fs::exists(group_)) << "listing must not create the folder";

  ASSERT_FALSE(add(manager, {"a", "Alpha", false}));
  ASSERT_FALSE(add(manager, {"b", "Beta", false}));
  ASSERT_FALSE(add(manager, {"c", "Gamma", true}));
  // The second "b" must change the entry where it stands; the expected order below is still a, b,
  // c.
  ASSERT_FALSE(add(manager, {"b", "Beta renamed", true}));

  auto [domains, error] = list(manager);
  ASSERT_FALSE(error);
  EXPECT_THAT(domains, ElementsAre(Domain{"a", "Alpha", false}, Domain{"b", "Beta renamed", true},
                                   Domain{"c", "Gamma", true}));
  // A second manager (another process, in effect) sees the same list.
  DomainManager other(group_);
  EXPECT_EQ(std::get<0>(list(other)), domains);
}

TEST_F(DomainManagerTest, RemoveTakesOnlyTheFirstEntryWithTheIdentifier) {
  // The registry is planted by hand because add_domain would update the first "x" instead of
  // creating a duplicate.
  write_registry(R"({"domains": [
    {"identifier": "x", "display_name": "First", "hidden": false},
    {"identifier": "y", "display_name": "Other", "hidden": false},
    {"identifier": "x", "display_name": "Second", "hidden": false}]})");
  DomainManager manager(group_);

  auto [preserved, error] = remove(manager, "x", RemovalMode::Plain);
  EXPECT_FALSE(preserved);
  ASSERT_FALSE(error);
  // The remaining "x" must be the one named Second, which shows that the first match went.
  EXPECT_THAT(std::get<0>(list(manager)),
              ElementsAre(Domain{"y", "Other", false}, Domain{"x", "Second", false}));

  auto [_, missing] = remove(manager, "z", RemovalMode::Plain);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, ErrorCode::NoSuchDomain);
  EXPECT_EQ(missing->description(),
            "Error Domain=ZavoFileProviderErrorDomain Code=3 \"no domain has the identifier z\"");
}

TEST_F(DomainManagerTest, PreservingRemovalHandsBackAFolderOfUnsentItemsOnly) {
  const fs::path full = temp_ / "unsent-full";
  const fs::path empty = temp_ / "unsent-empty";
  fs::create_directories(full);
  fs::create_directories(empty);
  std::ofstream(full / "edit.txt") << "not yet sent";

  struct Case {
    const char* name;
    std::optional<fs::path> unsent;
    RemovalMode mode;
    std::optional<fs::path> expected;
  };
  // Each case adds, reports on and removes the same identifier, so the list is empty again before
  // the next one. Only a preserving removal of a folder with contents yields a path; an empty,
  // missing or unreported folder yields none, and still no error.
  const Case cases[] = {
      {"unsent items kept", full, RemovalMode::PreserveUnsentUserData, full},
      {"plain removal keeps nothing", full, RemovalMode::Plain, std::nullopt},
      {"empty folder", empty, RemovalMode::PreserveUnsentUserData, std::nullopt},
      {"folder gone", temp_ / "absent", RemovalMode::PreserveUnsentUserData, std::nullopt},
      {"nothing reported", std::nullopt, RemovalMode::PreserveUnsentUserData, std::nullopt},
  };
  DomainManager manager(group_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(add(manager, {"acct", "Account", false}));
    ASSERT_FALSE(report(manager, "acct", {std::nullopt, c.unsent}));
    auto [preserved, error] = remove(manager, "acct", c.mode);
    EXPECT_FALSE(error);
    EXPECT_EQ(preserved, c.expected);
    EXPECT_TRUE(std::get<0>(list(manager)).empty());
  }
  // Handing the folder back, or dropping its domain in plain mode, must not touch the files in it.
  EXPECT_TRUE(fs::exists(full / "edit.txt")) << "the user's unsent edits must survive";
}

TEST_F(DomainManagerTest, SignalsAreCountedPerContainerAndUnknownKeysSurvive) {
  // There is one unknown key inside the entry, "kept", and one beside the list, "written_by". Both
  // must come through three rewrites, since update changes the parsed document instead of building
  // a new one.
  write_registry(R"({"domains": [
    {"identifier": "acct", "display_name": "Account", "hidden": false, "kept": [1, 2]}],
    "written_by": "a newer version"})");
  DomainManager manager(group_);
  EXPECT_FALSE(signal(manager, "acct", Container::WorkingSet));
  EXPECT_FALSE(signal(manager, "acct", Container::WorkingSet));
  EXPECT_FALSE(signal(manager, "acct", Container::Root));

  // Signalling must not register a domain: an unknown identifier is refused and the counts checked
  // below stay as they are.
  const auto unknown = signal(manager, "nobody", Container::Root);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->code, ErrorCode::NoSuchDomain);

  // Reading the file directly is fine here, because each signal call returned only after its
  // request had completed.
  const Json json = registry_json();
  const Json& entry = json["domains"][0];
  EXPECT_EQ(entry["signals"]["working_set"], 2);
  EXPECT_EQ(entry["signals"]["root"], 1);
  EXPECT_EQ(entry["kept"], Json::array({1, 2}));
  EXPECT_EQ(json["written_by"], "a newer version");
}

TEST_F(DomainManagerTest, UserVisibleRootIsWhatTheServingSideReported) {
  DomainManager manager(group_);
  ASSERT_FALSE(add(manager, {"acct", "Account", false}));

  // A registered domain without a reported folder gives neither a path nor an error, unlike the
  // unknown identifier further down.
  auto [none, no_error] = root(manager, "acct");
  EXPECT_FALSE(none) << "nothing reported: there is no root folder";
  EXPECT_FALSE(no_error);

  const fs::path shown = temp_ / "Account";
  ASSERT_FALSE(report(manager, "acct", {shown, std::nullopt}));
  EXPECT_EQ(std::get<0>(root(manager, "acct")), shown);
  // An empty report replaces the earlier one and erases the stored root, so the domain is back to
  // having none.
  ASSERT_FALSE(report(manager, "acct", {}));
  EXPECT_FALSE(std::get<0>(root(manager, "acct")));

  auto [path, error] = root(manager, "gone");
  EXPECT_FALSE(path);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ErrorCode::NoSuchDomain);
  // Reporting for an unknown domain fails too, rather than creating an entry.
  EXPECT_TRUE(report(manager, "gone", {shown, std::nullopt}));
}

// A registry that cannot be read must fail every request; treating it as an
// empty list would let the next change overwrite every domain in it.
TEST_F(DomainManagerTest, UnreadableRegistryFailsRequestsAndIsNeverOverwritten) {
  // The cases stop at different checks: the first two fail to parse, "[]" is no object, {} is no
  // list, and the last two fail the check of the entry itself.
  const std::pair<const char*, const char*> cases[] = {
      {"empty file", ""},
      {"not JSON", "{\"domains\": ["},
      {"not an object", "[]"},
      {"no list", R"({"domains": {}})"},
      {"entry without flag", R"({"domains": [{"identifier": "a", "display_name": "A"}]})"},
      {"identifier not text", R"({"domains": [{"identifier": 1, "display_name": "A",
                                              "hidden": false}]})"},
  };
  DomainManager manager(group_);
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write_registry(text);
    auto [domains, error] = list(manager);
    EXPECT_TRUE(domains.empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorCode::RegistryUnreadable);
    EXPECT_THAT(error->description(), HasSubstr(registry_file(group_).string()));

    // Adding is the telling request: it needs no existing entry, so it would succeed and replace
    // the file if a damaged registry passed for an empty list.
    const auto add_error = add(manager, {"new", "New", false});
    ASSERT_TRUE(add_error);
    EXPECT_EQ(add_error->code, ErrorCode::RegistryUnreadable);
    EXPECT_TRUE(signal(manager, "a", Container::Root));
    EXPECT_TRUE(std::get<1>(remove(manager, "a", RemovalMode::Plain)));
    // The comparison is byte for byte, so even a reformatted copy of the same content would fail.
    EXPECT_EQ(registry_text(), text);
  }

  fs::remove(registry_file(group_));
  // Opening a folder for reading succeeds on Linux and only the read fails, so this reaches a
  // different error path from the cases above.
  fs::create_directories(registry_file(group_));  // a folder where the file belongs
  auto [domains, error] = list(manager);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ErrorCode::RegistryUnreadable);
}

TEST_F(DomainManagerTest, FolderThatCannotBeCreatedIsAWriteError) {
  // A plain file stands where a parent folder is needed, so creating the group folder fails before
  // there is a lock file or a registry. Unlike a denied permission, this fails for root as well.
  std::ofstream(temp_ / "file") << "in the way";
  DomainManager manager(temp_ / "file" / "group");
  const auto error = add(manager, {"a", "A", false});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ErrorCode::RegistryUnwritable);
  EXPECT_THAT(error->description(), HasSubstr("Code=2 \"could not write the domain registry"));
}

TEST_F(DomainManagerTest, CompletionsMayChainAndDestructionWaitsForThem) {
  {
    DomainManager manager(group_);
    manager.add_domain({"first", "First", false}, [&](std::optional<Error> error) {
      // This runs on the manager's worker thread, possibly while the destructor is already
      // waiting; the reference to manager holds because the destructor joins that thread first.
      // The null completion becomes an empty function, which the request skips.
      if (!error) manager.add_domain({"second", "Second", false}, nullptr);
    });
  }  // leaving the scope waits for both requests
  // A fresh manager reads from the file, so finding both entries proves that they were stored
  // before the first manager was gone.
  DomainManager manager(group_);
  EXPECT_THAT(identifiers(std::get<0>(list(manager))), ElementsAre("first", "second"));
}

TEST_F(DomainManagerTest, DefaultManagerUsesTheGroupFolderOfHome) {
  const char* saved = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  // HOME belongs to the whole process, so it is restored at the end for the tests that follow.
  setenv("HOME", temp_.c_str(), 1);
  const fs::path expected =
      temp_ / "Library/Group Containers/R3XK8PLM2Q.de.ferrix.quilo-connect-desktop";
  EXPECT_EQ(app_group_folder(), expected);
  {
    DomainManager manager;
    EXPECT_FALSE(add(manager, {"a", "A", false}));
  }
  EXPECT_TRUE(fs::exists(registry_file(expected)));
  if (old) {
    setenv("HOME", old->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

// Several processes, each with two managers of its own, change the registry
// at the same time; every manager's additions must all arrive, in its order.
TEST_F(DomainManagerTest, ConcurrentProcessesLoseNoEntry) {
  // Four processes with two managers each and 25 additions per manager make 200 entries in the
  // end.
  constexpr int kProcesses = 4;
  constexpr int kEach = 25;
  // For process 2 and manager 'a' the prefix is "a2-", giving identifiers "a2-0" to "a2-24". The
  // dash keeps the process number apart from the counter.
  const auto prefix = [](int process, char manager) {
    return std::string(1, manager) + std::to_string(process) + "-";
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The parent has created no manager in this test yet: fork copies only the calling thread, so
    // a child would inherit a manager without its worker.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The flag is atomic because the worker threads of both managers may set it. It is declared
      // outside the inner scope so that it outlives them.
      std::atomic<bool> failed = false;
      {
        DomainManager a(group_);
        DomainManager b(group_);
        const auto note = [&failed](std::optional<Error> error) {
          if (error) failed = true;
        };
        for (int n = 0; n < kEach; ++n) {
          a.add_domain({prefix(p, 'a') + std::to_string(n), "A", false}, note);
          b.add_domain({prefix(p, 'b') + std::to_string(n), "B", false}, note);
        }
      }  // both managers finish their requests here
      // _exit skips destructors and the test framework's teardown, which in a child would delete
      // the folder the others still use. That is also why the managers need the inner scope to
      // finish.
      _exit(failed ? 1 : 0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    // Waiting for each child here means that the list below is read only after all the writers are
    // done.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  DomainManager manager(group_);
  auto [domains, error] = list(manager);
  ASSERT_FALSE(error);
  EXPECT_EQ(domains.size(), static_cast<size_t>(kProcesses * 2 * kEach));
  for (int p = 0; p < kProcesses; ++p) {
    for (char m : {'a', 'b'}) {
      std::vector<std::string> arrived;
      for (const auto& d : domains) {
        // Filtering keeps registry order, so one comparison finds lost, doubled and reordered
        // entries. How different managers' entries interleave is left open.
        if (d.identifier.starts_with(prefix(p, m))) arrived.push_back(d.identifier);
      }
      std::vector<std::string> expected;
      for (int n = 0; n < kEach; ++n) expected.push_back(prefix(p, m) + std::to_string(n));
      EXPECT_EQ(arrived, expected) << prefix(p, m);
    }
  }
  // No temporary file is left behind.
  for (const auto& file : fs::directory_iterator(group_)) {
    // Temporary names start with a dot, whereas the registry and its lock file, which stays
    // behind, do not.
    EXPECT_THAT(file.path().filename().string(), ::testing::Not(::testing::StartsWith(".")));
  }
}

}  // namespace
}  // namespace zavo_platform::fileprovider
