// Runs the built zavo-domain program with a HOME of its own and checks its
// texts, its exit status and the domain registry it leaves behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "zavo_platform/fileprovider.hpp"

// Runs the command-line program as a child process and judges it from outside: exit status, both
// output streams and the registry file under a private HOME. The fixture creates a temporary tree
// for each test and removes it afterwards. Tests either let the program build the registry or seed
// it with raw JSON, then run a command and read the result back, as bytes or through a domain
// manager opened on the same folder. Runs within one test share that HOME, so each sees what the
// previous one left.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// These texts are spelled out again instead of shared with the program, so a change of its wording
// fails here.
constexpr const char* kRegistered = "registered: de.ferrix.quilo-connect-desktop.default\n";
constexpr const char* kRemoved = "removed: de.ferrix.quilo-connect-desktop.default\n";
constexpr const char* kUsage = "usage: zavo-domain {register|remove}\n";

struct Outcome {
  // Stays -1 when the program could not be started or was ended by a signal, which no expected
  // exit status equals.
  int status = -1;
  std::string out;
  std::string err;
};

// Yields an empty string for a file that cannot be opened, so a comparison with "" does not prove
// that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ZavoDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zavo-domain-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp_ = pattern;
    // One level below the temporary folder, so the captured output files lie outside HOME and
    // checks on its contents see only what the program or the test put there.
    home_ = temp_ / "home";
    fs::create_directories(home_);
    // Only the path is set here; the folders stay absent so that tests can check whether the
    // program creates them.
    registry_ = home_ / "Library/Group Containers/R3XK8PLM2Q.de.ferrix.quilo-connect-desktop" /
                "fp-domains.json";
  }
  void TearDown() override {
    // The error-code overload keeps a failed clean-up from throwing out of the tear-down.
    std::error_code ec;
    fs::remove_all(temp_, ec);
  }

  // Runs the program with `args`, HOME set to home_ and the rest of the
  // environment inherited; standard output and error go to files.
  Outcome run(const std::vector<std::string>& args) const {
    const fs::path out = temp_ / "stdout";
    const fs::path err = temp_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncation matters because a test runs the program several times into the same files. Files
    // also need no draining while the parent waits, as pipes would.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> env_text{"HOME=" + home_.string()};
    for (char** e = environ; *e != nullptr; ++e) {
      // The inherited HOME is left out, or the child would get two entries and might use the real
      // one.
      if (std::strncmp(*e, "HOME=", 5) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> env;
    // Pointers are taken only after the list of strings is complete, since growing it could move
    // the strings. Both text vectors must outlive the spawn call.
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    // The first argument is the program itself, so run({}) gives it an argument count of 1.
    std::vector<std::string> argv_text{ZAVO_DOMAIN_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    Outcome result;
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, ZAVO_DOMAIN_BINARY, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, hence the strerror on its
    // result.
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << ZAVO_DOMAIN_BINARY << ": " << std::strerror(spawned);
      return result;
    }
    int status = 0;
    // Waiting comes before reading the files: the program's standard output is buffered and
    // written out only at exit.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
  }

  void write_registry(const std::string& text) const {
    fs::create_directories(registry_.parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // program starts.
    std::ofstream(registry_, std::ios::binary) << text;
  }

  std::vector<zavo_platform::fileprovider::Domain> registered() const {
    // The folder is passed explicitly because HOME is changed only for the child, not for this
    // process.
    zavo_platform::fileprovider::DomainManager manager(registry_.parent_path());
    std::promise<std::vector<zavo_platform::fileprovider::Domain>> domains;
    manager.get_domains([&](auto list, auto error) {
      EXPECT_FALSE(error);
      // Set even after an error, otherwise the get below would block for ever.
      domains.set_value(std::move(list));
    });
    return domains.get_future().get();
  }

  fs::path temp_;
  fs::path home_;
  fs::path registry_;
};

TEST_F(ZavoDomainTest, WrongArgumentsPrintUsageAndTouchNothing) {
  const std::string before =
      R"({"domains": [{"identifier": "de.ferrix.quilo-connect-desktop.default", )"
      R"("display_name": "Quilo Ruzorur", "hidden": false}]})";
  // With the entry present, a wrongly accepted remove would change the file's bytes.
  write_registry(before);
  const std::vector<std::vector<std::string>> cases = {
      {}, {"register", "extra"}, {"Register"}, {"remove", "remove"}, {""}, {"list"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    // Usage goes to standard output although the status is 2; standard error stays empty.
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(registry_), before);
  }

  fs::remove_all(home_ / "Library");
  EXPECT_EQ(run({}).status, 2);
  EXPECT_FALSE(fs::exists(home_ / "Library")) << "a usage error must create nothing";
}

TEST_F(ZavoDomainTest, RegisterThenRemove) {
  Outcome r = run({"register"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kRegistered);
  EXPECT_EQ(r.err, "");
  const zavo_platform::fileprovider::Domain expected{"de.ferrix.quilo-connect-desktop.default",
                                                     "Quilo Ruzorur", false};
  EXPECT_THAT(registered(), ::testing::ElementsAre(expected));

  r = run({"register"});  // again: the one entry is kept, not doubled
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(registered().size(), 1u);

  r = run({"remove"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kRemoved);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(registered().empty());

  // Removing what is not there counts as success, so the command can be repeated.
  r = run({"remove"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "not registered\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ZavoDomainTest, RemoveWithoutAnyRegistryIsNotRegistered) {
  const Outcome r = run({"remove"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "not registered\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(home_ / "Library")) << "listing must create nothing";
}

TEST_F(ZavoDomainTest, IdentifierListedTwiceLosesOnlyItsFirstEntry) {
  // The unrelated entry comes first to show that matching goes by identifier, not position. The
  // search stops at "First", so three entries become two and "Second" stays.
  write_registry(R"({"domains": [
    {"identifier": "de.ferrix.quilo-connect-desktop.acct.primary", "display_name": "Work",
     "hidden": false},
    {"identifier": "de.ferrix.quilo-connect-desktop.default", "display_name": "First",
     "hidden": false},
    {"identifier": "de.ferrix.quilo-connect-desktop.default", "display_name": "Second",
     "hidden": true}]})");
  const Outcome r = run({"remove"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kRemoved);
  const auto left = registered();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].identifier, "de.ferrix.quilo-connect-desktop.acct.primary");
  EXPECT_EQ(left[1].display_name, "Second");
}

TEST_F(ZavoDomainTest, FailuresGoToStandardErrorWithStatusOne) {
  // The group folder cannot be created: a file stands where a folder belongs.
  fs::create_directories(home_ / "Library");
  std::ofstream(home_ / "Library/Group Containers") << "in the way";
  Outcome r = run({"register"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("register failed: Error Domain=ZavoFileProviderErrorDomain Code="));
  // Together with the count below: exactly one line, ended by its newline.
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

  // A registry that cannot be read fails the listing, and stays as it was.
  fs::remove(home_ / "Library/Group Containers");
  // JSON broken off in the middle. Removal lists the domains first, so it fails at that stage and
  // reports "list failed".
  write_registry("{\"domains\": [");
  r = run({"remove"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("list failed: Error Domain=ZavoFileProviderErrorDomain Code=1 "));
  r = run({"register"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("register failed: "));
  // A failed registration must not replace the unreadable registry with a new one.
  EXPECT_EQ(read_file(registry_), "{\"domains\": [");

  // The list can be read but no change can be stored: a folder stands where
  // the registry's lock file belongs.
  write_registry(R"({"domains": [{"identifier": "de.ferrix.quilo-connect-desktop.default", )"
                 R"("display_name": "Quilo Ruzorur", "hidden": false}]})");
  const fs::path lock = registry_.string() + ".lock";
  // Clears a lock file that an earlier run may have left; create_directories could not put a
  // folder in its place.
  fs::remove(lock);
  fs::create_directories(lock);
  r = run({"remove"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The prefix shows that listing succeeded and only storing the change failed.
  EXPECT_THAT(r.err, StartsWith("remove failed: Error Domain=ZavoFileProviderErrorDomain Code=2 "));
  EXPECT_EQ(registered().size(), 1u);
}

}  // namespace
