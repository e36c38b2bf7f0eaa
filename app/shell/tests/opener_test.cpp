// The opener against the real GIO launcher and a real session bus: each test
// process gets its own private D-Bus daemon and its own XDG folders, in which
// a recording desktop entry is the default handler of the URL schemes, of
// folders and of files. What that entry is started with is what the desktop
// would have opened. The file manager is a ShowItems service of the test's
// own on the private bus.
#include "quilo_shell/opener.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace QuiloRuzorur::shell {
namespace {

namespace fs = std::filesystem;

// The ceiling for the polling in wait_for_launches. Waiting ends as soon as the lines are there,
// so the long limit costs time only when a launch never arrives.
constexpr auto kPatience = std::chrono::seconds(60);

// A function-local static is built on the first call, so the path exists whenever the environment
// or a test asks for it. It is empty until SetUp of the environment assigns it.
fs::path& sandbox() {
  static fs::path folder;
  return folder;
}

// An ofstream does not create folders, so the parents are made first. The stream is a temporary
// that closes at the end of its statement, so the file is complete on return.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The private bus and the XDG folders, made before GIO is first used.
class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so this has to be a writable array and not a pointer
    // to a literal.
    char pattern[] = "/tmp/quilo-opener-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    sandbox() = pattern;
    const fs::path root = sandbox();
    const fs::path recorder = root / "record";
    // The script appends each argument as a line of its own. "$@" keeps an argument with spaces
    // whole, and printf '%s\n' writes backslashes and percent signs unchanged. A start without
    // arguments would leave no trace.
    write_file(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                             (root / "launched").string() + "'; done\n");
    // The desktop entry runs the script directly through its Exec line, which needs the execute
    // permission.
    fs::permissions(recorder, fs::perms::owner_all);
    write_file(root / "data/applications/zavo-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                   "x-scheme-handler/tel;inode/directory;text/plain;application/octet-stream;\n");
    // mailto has no handler at all: the launch failure case.
    write_file(root / "config/mimeapps.list",
               "[Default Applications]\n"
               "x-scheme-handler/http=zavo-recorder.desktop\n"
               "x-scheme-handler/https=zavo-recorder.desktop\n"
               "x-scheme-handler/tel=zavo-recorder.desktop\n"
               "inode/directory=zavo-recorder.desktop\n"
               "text/plain=zavo-recorder.desktop\n"
               "application/octet-stream=zavo-recorder.desktop\n");
    // An existing but empty folder takes the place of the system's data and config folders.
    // Without it a mail program installed on the machine could answer mailto, and the failure case
    // would launch something.
    fs::create_directories(root / "none");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    // Starting the bus sets DBUS_SESSION_BUS_ADDRESS for this process. FileManager::own() reads
    // its address from there.
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    // With an error code remove_all reports a failed deletion instead of throwing out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(sandbox(), ignored);
  }

 private:
  GTestDBus* bus_ = nullptr;
};

// The initializer registers the environment before main runs, early enough for RUN_ALL_TESTS.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// The arguments the recorder was started with so far, one a line.
std::vector<std::string> launched() {
  // Before the first launch the file does not exist. The stream then fails to open, the loop reads
  // nothing, and the result is an empty list.
  std::ifstream in(sandbox() / "launched");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until the recorder has been started `count` times in all.
std::vector<std::string> wait_for_launches(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  auto lines = launched();
  // This counts lines, which equals starts because %u passes one argument per start. More lines
  // than asked for end the loop as well, and at the deadline the lines so far are returned, so the
  // caller's comparison shows what went wrong.
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = launched();
  }
  return lines;
}

// GIO does the escaping, so "real dir" becomes "real%20dir" in the URI. Both the URI string and
// the GFile belong to the caller and are released after the copy.
std::string uri_of(const fs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri;
  g_free(uri);
  g_object_unref(file);
  return out;
}

// org.freedesktop.FileManager1 on the private bus, answering ShowItems on a
// thread of its own and recording the URIs.
class FileManager {
 public:
  // The service needs a thread and a context of its own because the test's thread is busy inside
  // reveal_item while the call has to be answered. The constructor waits for own(), so on return
  // the object is registered and the name request is settled.
  FileManager() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> ready;
    auto owned = ready.get_future();
    thread_ = std::thread([this, &ready] {
      // GDBus delivers the calls of a registered object to the context that was the thread default
      // at registration. This push must therefore come before own(), or the calls would go to the
      // global context, which this thread does not run.
      g_main_context_push_thread_default(context_);
      ready.set_value(own());
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    owned_ = owned.get();
  }
  ~FileManager() {
    // The loop is stopped and its thread joined before the connection goes, so no handler is still
    // appending to shown_. Closing the connection gives the bus name back, which the test without
    // a file manager depends on.
    g_main_loop_quit(loop_);
    thread_.join();
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  [[nodiscard]] bool owned() const { return owned_; }
  [[nodiscard]] std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  bool own() {
    // A connection of its own, so that closing it releases the name.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    // The message bus flag makes GIO introduce the connection to the daemon, which must happen
    // before it can own a name. No error object is requested: a null result is the whole report.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ == nullptr) return false;
    // GDBus checks incoming arguments against this description, so the "as" and "s" here have to
    // agree with the "(as&s)" that the handler unpacks.
    static const char* kXml =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/>"
        "<arg type='s' direction='in'/></method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Lambdas without captures convert to the C callbacks, and the FileManager arrives through the
    // user data pointer. The two null entries are the property accessors; the interface declares
    // no properties.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FileManager*>(data);
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          // The "as" part yields an iterator that must be freed below, while "&s" only borrows
          // text from the parameters.
          g_variant_get(parameters, "(as&s)", &uris, &startup);
          const gchar* uri = nullptr;
          {
            // The URIs are stored before the reply goes out, so a caller that has its answer finds
            // them in shown() without polling.
            std::lock_guard lock(self->mutex_);
            while (g_variant_iter_next(uris, "&s", &uri)) self->shown_.emplace_back(uri);
          }
          g_variant_iter_free(uris);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The object is registered before the name is requested, so a client that sees the name owned
    // also finds the method. An id of 0 means that registration failed.
    const guint id =
        g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1",
                                          info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    if (id == 0) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // primary owner
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  bool owned_ = false;
  std::mutex mutex_;
  // Guarded by mutex_: the bus thread appends here while the test's thread copies it through
  // shown().
  std::vector<std::string> shown_;
};

// Gives each test an empty folder and a recorder file that starts from nothing, so launch counts
// begin at zero. The counter is static because GoogleTest makes a new fixture object per test.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = sandbox() / ("case-" + std::to_string(counter_++));
    fs::create_directories(folder_);
    fs::remove(sandbox() / "launched");
  }
  fs::path folder_;
  static inline int counter_ = 0;
};

TEST(OpenerUrlScope, OnlyWebMailAndPhoneUrlsAreAllowed) {
  struct Case {
    std::string url;
    bool allowed;
    std::string scheme;
  };
  // The scheme is reported in its own spelling, yet "HTTP" is allowed, so the check ignores case.
  // The last three have no scheme: a slash comes before the colon, or the text starts with a digit
  // or a space.
  const std::vector<Case> cases = {
      {"https://example.org/a?b#c", true, "https"},
      {"HTTP://example.org", true, "HTTP"},
      {"mailto:someone@example.org", true, "mailto"},
      {"tel:+49301234", true, "tel"},
      {"file:///etc/passwd", false, "file"},
      {"javascript:alert(1)", false, "javascript"},
      {"smb://host/x", false, "smb"},
      {"x-foo:bar", false, "x-foo"},
      {"", false, ""},
      {"example.org/https:", false, ""},
      {"1http://x", false, ""},
      {" https://x", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
    EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
  }
}

TEST_F(OpenerTest, RefusedUrlsNameTheirSchemeAndLaunchNothing) {
  for (const auto& [url, text] : std::vector<std::pair<std::string, std::string>>{
           {"file:///etc/passwd", "refusing to open 'file' URL"},
           {"javascript:alert(1)", "refusing to open 'javascript' URL"},
           {"smb://host/x", "refusing to open 'smb' URL"},
           {"x-foo:bar", "refusing to open 'x-foo' URL"},
           {"", "refusing to open '' URL"}}) {
    // The scheme is checked before any handler is sought, so the message is the shell's own fixed
    // text and can be compared exactly. For the empty URL the quoted scheme is empty too.
    const auto opened = open_url(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error().text(), text);
  }
  // A URL that GIO has no handler for fails with GIO's text.
  const auto mail = open_url("mailto:someone@example.org");
  ASSERT_FALSE(mail);
  EXPECT_FALSE(mail.error().text().empty());
  // The one allowed launch is the only one recorded.
  ASSERT_TRUE(open_url("https://example.org/x?y=1&z=2"));
  EXPECT_EQ(wait_for_launches(1), (std::vector<std::string>{"https://example.org/x?y=1&z=2"}));
}

TEST_F(OpenerTest, PathsOpenAsFileUrisAndMissingOnesFailBeforeLaunching) {
  // Spaces, a semicolon and $(id) in the name would show as several lines or a changed one if a
  // shell expanded or split the path.
  const fs::path odd = folder_ / "Quilo Ruzorur; rm -rf x $(id)";
  fs::create_directories(odd);
  const auto missing = open_path(folder_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
  // The explicit length of 3 keeps the NUL and the "b"; without it the string would end after "a".
  const auto nul = open_path(fs::path(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "invalid path: contains a NUL byte");

  ASSERT_TRUE(open_path(odd));
  const auto lines = wait_for_launches(1);
  ASSERT_EQ(lines.size(), 1u);
  // GIO hands a local file: URI to the entry as the plain path.
  EXPECT_EQ(lines[0], odd.string());
}

TEST_F(OpenerTest, RevealAsksTheFileManagerForTheCanonicalPath) {
  // The service must own its name before reveal_item runs, otherwise the folder fallback would be
  // taken.
  FileManager manager;
  ASSERT_TRUE(manager.owned());
  const fs::path real = folder_ / "real dir";
  fs::create_directories(real);
  write_file(real / "archive.zip", "zip");
  fs::create_directory_symlink(real, folder_ / "link");

  ASSERT_TRUE(reveal_item(folder_ / "link" / "archive.zip"));
  // The request went through "link" but the URI names "real dir", so the link was resolved. The
  // expected value uses the sandbox path as it is, which requires that path to contain no links
  // itself.
  EXPECT_EQ(manager.shown(), (std::vector<std::string>{uri_of(real / "archive.zip")}));
  EXPECT_TRUE(launched().empty());

  const auto gone = reveal_item(folder_ / "gone.zip");
  ASSERT_FALSE(gone);
  EXPECT_EQ(manager.shown().size(), 1u);
}

// No FileManager lives here, so the name has no owner on the private bus. The single launch is the
// folder that holds the file, again resolved from "link" to "real dir".
TEST_F(OpenerTest, RevealWithoutAFileManagerOpensTheContainingFolder) {
  const fs::path real = folder_ / "real dir";
  fs::create_directories(real);
  write_file(real / "archive.zip", "zip");
  fs::create_directory_symlink(real, folder_ / "link");

  ASSERT_TRUE(reveal_item(folder_ / "link" / "archive.zip"));
  EXPECT_EQ(wait_for_launches(1), (std::vector<std::string>{real.string()}));
}

}  // namespace
}  // namespace QuiloRuzorur::shell
