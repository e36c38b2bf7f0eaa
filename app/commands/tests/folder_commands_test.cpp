// The sync-folder, file-provider and link commands: the domain commands over
// the real domain manager stand-in in the temporary home's group folder, the
// rest with a recording opener.
#include "quilo_ruzorur/commands/folder_commands.hpp"
#include "quilo_ruzorur/commands/opener_plugins.hpp"

#include <future>
#include <vector>

#include "diagnostics_fixture.hpp"
#include "quilo_ruzorur/commands/testing/recording_desktop.hpp"
#include "quilo_ruzorur/fileprovider.hpp"
#include "quilo_ruzorur/testing/recording_file_provider.hpp"
#include "zavo_bridge/fileprovider_seam.hpp"
#include "zavo_platform/fileprovider.hpp"
#include "zavo_state/paths.hpp"

namespace QuiloRuzorur::commands {
namespace {

using testing::account;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
namespace platform = zavo_platform::fileprovider;

// Most tests here install a file provider, build a context with make_context, run the free command
// functions on it, and compare the answer text, the settings, the files and the desktop's recorded
// calls. Where a domain has files, report_storage plays the serving side.
class FolderCommandsTest : public testing::CommandsTest {
 protected:
  // The service sits behind a free function and not in a member, so it has to be taken out by
  // hand. This body runs before the base destructor, while the base fixture is still whole.
  ~FolderCommandsTest() override { zavo_bridge::fileprovider::install_service(nullptr, {}); }

  // Two calls in one test give equal values, since home_ stays the same; tests use that to compare
  // the context's settings with a fresh call. `active` may be nullopt or an id that neither
  // account has.
  settings::Settings two_accounts(std::optional<std::string> active) {
    settings::Settings settings;
    settings.sync_root = home_ / "Quilo Ruzorur";
    settings.accounts = {account("primary", "Arbeit", "https://q.example/", home_ / "A"),
                         account("b2", "", "https://q.example/", home_ / "B")};
    settings.active_account = std::move(active);
    return settings;
  }

  // Reports, as the serving side of a domain would, where its files are.
  void report_storage(const std::string& account_id, platform::DomainStorage storage) {
    // This manager lives for one call, so the commands can see the report later only if it is kept
    // outside the object, under the group folder.
    platform::DomainManager manager(platform::app_group_folder());
    std::promise<std::optional<platform::Error>> done;
    manager.report_storage(QuiloRuzorur::fileprovider::domain_id(account_id), std::move(storage),
                           [&](std::optional<platform::Error> error) { done.set_value(error); });
    // Waiting here keeps `done` alive until the callback has run, as the lambda holds it by
    // reference. An empty optional means the report was accepted.
    EXPECT_FALSE(done.get_future().get());
  }

  // Outlives a second make_context in the same test, so its calls and a set failure carry over
  // from one context to the next.
  testing::RecordingDesktop desktop_;
};

TEST_F(FolderCommandsTest, DomainCommandsOverThePlatformStandIn) {
  context::install_file_provider(
      std::make_shared<QuiloRuzorur::fileprovider::NativeFileProvider>());
  make_context(two_accounts("primary"));
  // Reads context_ anew at each call, so the same expression shows the state before and after a
  // step.
  const auto status = [&] { return fileprovider_status(*context_).dump(); };
  EXPECT_EQ(status(), R"({"kind":"fileprovider","registered":false,"supported":true})");

  // Register answers with the label, "Arbeit", while remove below answers with the account id,
  // "primary".
  EXPECT_EQ(fileprovider_register(*context_), "registered: Arbeit");
  EXPECT_EQ(status(), R"({"kind":"fileprovider","registered":true,"supported":true})");

  // The serving side kept edits that were not uploaded yet.
  const fs::path unsent = home_ / "unsent";
  write_file(unsent / "draft.txt", "edit");
  // The first field is the domain's root, absent here; the second is the folder with the edits
  // that were kept back.
  report_storage("primary", {std::nullopt, unsent});
  // The reported folder adds a second line and its path to the plain answer. With the domain gone,
  // the next remove has nothing to report and gives the first line alone.
  EXPECT_EQ(fileprovider_remove(*context_),
            "removed: primary\nNicht hochgeladene \u00c4nderungen wurden gesichert unter:\n" +
                unsent.string());
  EXPECT_EQ(status(), R"({"kind":"fileprovider","registered":false,"supported":true})");
  // No domain left: removing again is a plain success.
  EXPECT_EQ(fileprovider_remove(*context_), "removed: primary");
  // The settings stay as they were.
  EXPECT_EQ(context_->settings.get(), two_accounts("primary"));
}

TEST_F(FolderCommandsTest, OpenSyncFolderPrefersTheDomainRoot) {
  context::install_file_provider(
      std::make_shared<QuiloRuzorur::fileprovider::NativeFileProvider>());
  make_context(two_accounts("primary"));
  ASSERT_EQ(fileprovider_register(*context_), "registered: Arbeit");
  // Never created on disk: the command must hand over the reported root as it is, without testing
  // for it or making it.
  const fs::path root = home_ / "Cloud/Arbeit";
  report_storage("primary", {root, std::nullopt});

  EXPECT_TRUE(open_sync_folder(*context_, desktop_));
  EXPECT_EQ(desktop_.calls(), std::vector<std::string>{"open_path " + root.string()});
  // The sync root is made only on the fallback way, so its absence shows that the domain root was
  // taken before that step.
  EXPECT_FALSE(fs::exists(home_ / "Quilo Ruzorur"));
  EXPECT_FALSE(fs::exists(root));

  // The opener's failure is the answer; the sync root is not tried.
  desktop_.fail_opener("Datei nicht gefunden");
  EXPECT_EQ(open_sync_folder(*context_, desktop_).error(), "Datei nicht gefunden");
  // The failed call is recorded too: one from the success above and one from the failure. A third
  // would mean that the sync root was tried after all.
  EXPECT_EQ(desktop_.calls().size(), 2u);
  EXPECT_FALSE(fs::exists(home_ / "Quilo Ruzorur"));
}

TEST_F(FolderCommandsTest, OpenSyncFolderFallsBackToTheSyncRoot) {
  context::install_file_provider(
      std::make_shared<QuiloRuzorur::fileprovider::NativeFileProvider>());
  auto settings = two_accounts("b2");
  // None of the three levels exists yet, so the command has to create the parents as well before
  // it calls the opener.
  settings.sync_root = home_ / "deep/er/Quilo Ruzorur";
  make_context(settings);
  // b2 has no domain: the lookup fails and is only logged.
  EXPECT_TRUE(open_sync_folder(*context_, desktop_));
  EXPECT_EQ(desktop_.calls(), std::vector<std::string>{"open_path " + settings.sync_root.string()});
  EXPECT_TRUE(fs::is_directory(settings.sync_root));
  // The newline is part of the searched text, so nothing may follow the reason on that line. The
  // level word shows that a missing domain is logged at debug.
  EXPECT_NE(log_.text().find("debug no FileProvider root path: no manager for domain\n"),
            std::string::npos)
      << log_.text();

  // No active account: no lookup at all; the opener's failure is the answer.
  settings.active_account.reset();
  make_context(settings);
  // The domain lookup's failure was swallowed above, but a failure of the opener on the same
  // fallback way must come back as the error.
  desktop_.fail_opener("kein Programm");
  EXPECT_EQ(open_sync_folder(*context_, desktop_).error(), "kein Programm");
}

TEST_F(FolderCommandsTest, OpenSyncFolderHandsOverANonUtf8RootAsItsBytes) {
  auto settings = two_accounts(std::nullopt);
  // The byte 0xff never occurs in valid UTF-8. A path turned into display text would have it
  // replaced and would then name a different folder from the one created.
  settings.sync_root = home_ / "Quilo \xff Ruzorur";
  make_context(settings);
  EXPECT_TRUE(open_sync_folder(*context_, desktop_));
  // The opener gets the folder that was made, not its display text.
  ASSERT_EQ(desktop_.calls(), std::vector<std::string>{"open_path " + settings.sync_root.native()});
  EXPECT_TRUE(fs::is_directory(settings.sync_root));
}

TEST_F(FolderCommandsTest, DomainCommandsChooseAccountAndName) {
  // The recording port stands in for the native provider here, so the test can check the exact
  // arguments the commands pass on.
  auto port = std::make_shared<context::testing::RecordingFileProvider>();
  context::install_file_provider(port);

  make_context(two_accounts(std::nullopt));
  EXPECT_EQ(fileprovider_register(*context_).error(), "no active account");
  EXPECT_EQ(fileprovider_remove(*context_).error(), "no active account");
  EXPECT_EQ(fileprovider_status(*context_)["registered"], false);
  // Without an active account all three commands, status included, answer without asking the port.
  EXPECT_TRUE(port->calls().empty());

  // An account record with an empty label still decides the name. The default name "Quilo Ruzorur"
  // is used when no record matches the active id, as with "nobody" below.
  make_context(two_accounts("b2"));  // empty label: kept
  EXPECT_EQ(fileprovider_register(*context_), "registered: ");
  make_context(two_accounts("nobody"));
  EXPECT_EQ(fileprovider_register(*context_), "registered: Quilo Ruzorur");
  EXPECT_EQ(fileprovider_remove(*context_), "removed: nobody");
  // The port lists domain ids, not account ids, so the status command has to convert the active id
  // before it looks for a match.
  port->list({QuiloRuzorur::fileprovider::domain_id("nobody")});
  EXPECT_EQ(fileprovider_status(*context_)["registered"], true);

  port->fail_with("(no error message)");
  EXPECT_EQ(fileprovider_register(*context_).error(), "(no error message)");
  EXPECT_EQ(fileprovider_remove(*context_).error(), "(no error message)");
  // Status has no error answer for a failing port: it reports false, although the domain was
  // listed as registered a moment ago.
  EXPECT_EQ(fileprovider_status(*context_).dump(),
            R"({"kind":"fileprovider","registered":false,"supported":true})");

  using context::testing::PortCall;
  const std::string nobody = QuiloRuzorur::fileprovider::domain_id("nobody");
  // Register is given the account id and the name, remove the domain id. The lists come from the
  // two status calls made with "nobody" active; the failed calls are recorded as well.
  EXPECT_EQ(port->calls(), (std::vector<PortCall>{{"register", "b2", ""},
                                                  {"register", "nobody", "Quilo Ruzorur"},
                                                  {"remove", nobody, ""},
                                                  {"list", "", ""},
                                                  {"register", "nobody", "Quilo Ruzorur"},
                                                  {"remove", nobody, ""},
                                                  {"list", "", ""}}));
}

TEST_F(FolderCommandsTest, OpenExternalPassesOnlyWebMailAndPhoneUrls) {
  struct Case {
    std::string url;
    // Holds nullopt for a URL that must get through, otherwise the exact error text.
    std::optional<std::string> refusal;
  };
  // The refusal quotes what stands before the colon, so "x-foo:bar" gives 'x-foo' and the empty
  // string gives ''.
  const std::vector<Case> cases = {
      {"https://quilo.example/hilfe?a=1", std::nullopt},
      {"http://127.0.0.1:8787/", std::nullopt},
      {"mailto:support@quilo.example", std::nullopt},
      {"tel:+49301234", std::nullopt},
      {"file:///etc/passwd", "refusing to open 'file' URL"},
      {"javascript:alert(1)", "refusing to open 'javascript' URL"},
      {"smb://host/x", "refusing to open 'smb' URL"},
      {"x-foo:bar", "refusing to open 'x-foo' URL"},
      {"", "refusing to open '' URL"},
  };
  // Grows in the order of the cases, so the comparison after the loop checks order and number of
  // the desktop calls too.
  std::vector<std::string> passed;
  for (const auto& c : cases) {
    const auto answer = open_external(c.url, desktop_);
    if (c.refusal) {
      EXPECT_EQ(answer.error(), *c.refusal) << c.url;
    } else {
      EXPECT_TRUE(answer) << c.url;
      passed.push_back("open_url " + c.url);
    }
  }
  // Nothing refused ever reached the desktop.
  EXPECT_EQ(desktop_.calls(), passed);
  // An allowed scheme does not hide the opener's own failure; its text comes back unchanged.
  desktop_.fail_opener("no handler");
  EXPECT_EQ(open_external("https://x.example", desktop_).error(), "no handler");
}

// The opener's and the launcher's plugin operations, as the settings page
// calls them: the same rules as open_external, and a clear text for a file:
// URL, a path given to the launcher and a path that does not exist.
TEST_F(FolderCommandsTest, OpenerPluginOperationsKeepTheCommandsRules) {
  // The reveal operation checks that the path exists, so the accepted case needs a real file.
  write_file(home_ / "Bericht.pdf", "%PDF");
  const std::string report = (home_ / "Bericht.pdf").string();
  auto shared = std::make_shared<testing::RecordingDesktop>();
  // Ignores the handle and gives both plugins the same desktop, which puts their calls into one
  // common list.
  const DesktopFor desktop_for = [shared](const shell::AppHandle&) { return shared; };
  const auto opener = make_opener_plugin(desktop_for);
  const auto process = make_process_plugin(desktop_for);
  EXPECT_EQ(opener->name(), "opener");
  // The plugin's name and its command namespace differ: commands are addressed as
  // "plugin:process|open", not by "shell".
  EXPECT_EQ(process->name(), "shell");
  EXPECT_EQ(process->command_namespace(), "process");

  struct Case {
    const shell::Plugin* plugin;
    std::string operation;
    nlohmann::json args;
    std::string outcome;  // "null" or the rejection text
  };
  // A missing argument is rejected with the command's full key in the text. The refused scheme
  // keeps its spelling, 'FILE'. A path without a scheme gets its own text, which lists what may be
  // opened.
  const std::vector<Case> cases = {
      {opener.get(), "open_url", {{"url", "https://quilo.example/hilfe"}}, "null"},
      {opener.get(), "open_url", {{"url", "mailto:support@quilo.example"}}, "null"},
      {opener.get(), "open_url", {{"url", "file:///etc/passwd"}}, "refusing to open 'file' URL"},
      {opener.get(), "open_url", nlohmann::json::object(),
       "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url "
       "missing required key url"},
      {opener.get(), "reveal_item_in_dir", {{"path", report}}, "null"},
      {opener.get(),
       "reveal_item_in_dir",
       {{"path", report + ".fehlt"}},
       "no such file or folder: " + report + ".fehlt"},
      {opener.get(), "reveal_item_in_dir", {{"path", ""}}, "no such file or folder: "},
      {process.get(), "open", {{"path", "tel:+49301234"}}, "null"},
      {process.get(), "open", {{"path", "FILE:///etc/passwd"}}, "refusing to open 'FILE' URL"},
      {process.get(),
       "open",
       {{"path", report}},
       "refusing to open '" + report + "': only http, https, mailto and tel URLs are opened"},
  };
  // A handle on nothing is enough, because desktop_for never looks at it.
  const shell::AppHandle app(nullptr);
  for (const Case& c : cases) {
    const std::string key =
        "plugin:" + std::string(c.plugin->command_namespace()) + "|" + c.operation;
    SCOPED_TRACE(key + " " + c.args.dump());
    // The plugin's table is searched by the bare operation name; the full key goes into the call
    // and from there into the rejection texts.
    const shell::CommandHandler* handler = c.plugin->commands().find(c.operation);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->thread, shell::HandlerThread::Blocking) << "the opener waits";
    const shell::CommandReply reply =
        handler->run(app, shell::CommandCall{key, c.args, "settings", ""});
    // A success without a value is JSON null and dumps as "null", so one string column covers both
    // outcomes.
    EXPECT_EQ(reply ? reply->dump() : reply.error(), c.outcome);
  }
  // Only what passed the rules reached the desktop.
  EXPECT_EQ(shared->calls(), (std::vector<std::string>{
                                 "open_url https://quilo.example/hilfe",
                                 "open_url mailto:support@quilo.example",
                                 "reveal_item " + report,
                                 "open_url tel:+49301234",
                             }));
  // Compares the whole list of names, so an operation added to the plugin fails here until it is
  // listed on purpose.
  EXPECT_EQ(opener->commands().names(),
            (std::vector<std::string>{"open_url", "reveal_item_in_dir"}));
  EXPECT_EQ(process->commands().names(), (std::vector<std::string>{"open"}));
}

TEST_F(FolderCommandsTest, SetSyncRootSavesThenWritesTheRootFile) {
  const fs::path data = zavo_state::paths::app_data_dir();
  make_context(two_accounts("b2"));
  // Relative, empty and missing paths are all stored as given. The last one comes twice to show
  // that setting the same value again also succeeds.
  for (const std::string path : {"relative/dir", "", "/missing/Quilo", "/missing/Quilo"}) {
    ASSERT_TRUE(set_sync_root(*context_, path)) << path;
    const auto settings = context_->settings.get();
    EXPECT_EQ(settings.sync_root, fs::path(path));
    // The active account b2 follows the top level, while the other account keeps its own root.
    EXPECT_EQ(settings.accounts[1].sync_root, fs::path(path));
    EXPECT_EQ(settings.accounts[0].sync_root, home_ / "A");
    EXPECT_EQ(read_file(data / "sync-root.txt"), path);
    EXPECT_EQ(read_file(data / "settings.json"), *settings::write_settings(settings));
    // Setting the root must not create the folder; that is left to open_sync_folder.
    EXPECT_FALSE(fs::exists("/missing"));
  }

  // An active id that no account has: only the top level changes.
  make_context(two_accounts("nobody"));
  ASSERT_TRUE(set_sync_root(*context_, "/x"));
  EXPECT_EQ(context_->settings.get().accounts, two_accounts("nobody").accounts);

  // A NUL byte would name another folder in every C call: refused, nothing saved.
  EXPECT_EQ(set_sync_root(*context_, std::string("/a\0b", 4)).error(),
            "invalid path: contains a NUL byte");
  EXPECT_EQ(context_->settings.get().sync_root, fs::path("/x"));

  // A failed save is the answer; sync-root.txt is not written.
  fs::remove(data / "settings.json");
  // A file cannot be renamed over a folder, so this makes the save fail. The old file must go
  // first, or the folder could not be created in its place.
  fs::create_directories(data / "settings.json");
  const auto failed = set_sync_root(*context_, "/y");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  // The new value stays in memory although the save failed, while sync-root.txt still holds "/x"
  // from the last success. This pins the order: memory, settings.json, then the root file.
  EXPECT_EQ(context_->settings.get().sync_root, fs::path("/y"));
  EXPECT_EQ(read_file(data / "sync-root.txt"), "/x");
}

}  // namespace
}  // namespace QuiloRuzorur::commands
