// The real pieces under the shell: the message dialog under Xvfb and the
// restart's exec of a freshly installed program.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/dialog.hpp"
#include "quilo_shell/main_thread.hpp"

namespace QuiloRuzorur::shell {
namespace {

namespace fs = std::filesystem;

// Runs the application; a generous watchdog ends it when the test's own
// steps never come (a loaded machine is slow, never that slow).
zavo_core::Result<int> run_with_watchdog(App& app) {
  // The handle lives on the heap because the timer outlasts this statement. The source owns it,
  // and its destroy notify deletes it when g_source_remove drops the source below.
  auto* handle = new AppHandle(app.handle());
  const guint watchdog = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 240,
      [](gpointer data) -> gboolean {
        // ADD_FAILURE is what marks the test as failed, since the dialog tests check only that run
        // gave a code, not that it differs from 99. The source must stay installed after firing,
        // so that g_source_remove still finds its id.
        ADD_FAILURE() << "the dialog steps did not finish within 240 s";
        static_cast<AppHandle*>(data)->exit(99);
        return G_SOURCE_CONTINUE;  // removed below, once run returns
      },
      handle, [](gpointer data) { delete static_cast<AppHandle*>(data); });
  auto code = app.run();
  g_source_remove(watchdog);
  return code;
}

// Gives an empty string when no button carries the response, so a missing button shows up as a
// label mismatch instead of a null dereference.
std::string label_of_response(GtkDialog* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  return button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

TEST(MessageDialog, ShowsTitleMessageAndLabelsAndAnswersOk) {
  const fs::path web_data =
      fs::temp_directory_path() / ("quilo-dialog-" + std::to_string(::getpid()));
  auto context = generate_context(BuiltInAssets{}, OriginPolicy::Development);
  ASSERT_TRUE(context) << context.error().full_text();
  // With no application windows there is nothing the dialog could be attached to, which is why
  // has_parent is expected to be false at the end.
  context->configuration.app.windows.clear();

  struct Seen {
    std::string title, message, ok, cancel;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    bool has_parent = true;
  };
  // During the run, seen is filled by a main loop timer and answers by the asker thread. The test
  // reads both only after run has returned and the thread is joined, so neither needs a lock.
  std::vector<Seen> seen;
  std::vector<zavo_core::Result<bool>> answers;
  std::thread asker;
  guint recorder = 0;

  AppBuilder builder;
  builder.web_data_folder(web_data);
  builder.setup([&](const AppHandle& app) -> zavo_core::Result<void> {
    // The questions come from a second thread because each call waits for its answer, while the
    // main loop must stay free to show the dialog and run the timers. The handle is captured by
    // copy, as the thread outlives the hook's parameter.
    asker = std::thread([&, app] {
      // The delete event is the response GTK sends when a dialog is closed without a button. It
      // has to count as a refusal, like cancel.
      for (const int response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
        // The main thread answers the dialog once it is on screen.
        g_timeout_add(
            50,
            [](gpointer data) -> gboolean {
              const int wanted = GPOINTER_TO_INT(data);
              GList* windows = gtk_window_list_toplevels();
              bool answered = false;
              for (GList* it = windows; it != nullptr; it = it->next) {
                // Only a dialog whose contents the recorder below has seen.
                if (!GTK_IS_MESSAGE_DIALOG(it->data) ||
                    g_object_get_data(G_OBJECT(it->data), "quilo-seen") == nullptr ||
                    g_object_get_data(G_OBJECT(it->data), "quilo-answered") != nullptr) {
                  continue;
                }
                auto* dialog = GTK_MESSAGE_DIALOG(it->data);
                // The mark is set before responding because the response runs its handlers at once
                // and they may destroy the dialog. It also keeps the next question's timer off a
                // dialog that is still listed: the cancel timer skips the one already answered
                // with OK.
                g_object_set_data(G_OBJECT(dialog), "quilo-answered", GINT_TO_POINTER(1));
                gtk_dialog_response(GTK_DIALOG(dialog), wanted);
                answered = true;
                break;
              }
              g_list_free(windows);
              // Each timer gives one answer and then goes away. Until a recorded dialog turns up
              // it tries again every 50 ms.
              return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
            },
            GINT_TO_POINTER(response));
        // The timer is installed before this call, since the call does not return until the dialog
        // is answered. Results therefore keep the loop's order: OK, cancel, delete event.
        answers.push_back(show_message_dialog(
            {"Update verfügbar", "Zeile eins\nZeile zwei", "Installieren", "Später"}));
      }
      app.exit(0);
    });
    // Record what the dialog shows as soon as it appears.
    recorder = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
          auto* seen = static_cast<std::vector<Seen>*>(data);
          GList* windows = gtk_window_list_toplevels();
          for (GList* it = windows; it != nullptr; it = it->next) {
            if (!GTK_IS_MESSAGE_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data)) ||
                g_object_get_data(G_OBJECT(it->data), "quilo-seen") != nullptr) {
              continue;
            }
            // This mark prevents a second record of the same dialog and also releases it to the
            // answering timer. Both timers run on the main loop, so no answer can slip in before
            // the contents are read.
            g_object_set_data(G_OBJECT(it->data), "quilo-seen", GINT_TO_POINTER(1));
            auto* dialog = GTK_DIALOG(it->data);
            gchar* text = nullptr;
            GtkMessageType type = GTK_MESSAGE_OTHER;
            // g_object_get hands out a newly allocated copy of the text, which is freed once the
            // record holds its own.
            g_object_get(it->data, "text", &text, "message-type", &type, nullptr);
            seen->push_back({gtk_window_get_title(GTK_WINDOW(dialog)), text,
                             label_of_response(dialog, GTK_RESPONSE_OK),
                             label_of_response(dialog, GTK_RESPONSE_CANCEL), type,
                             gtk_window_get_transient_for(GTK_WINDOW(dialog)) != nullptr});
            g_free(text);
          }
          g_list_free(windows);
          return G_SOURCE_CONTINUE;
        },
        &seen);
    return {};
  });
  auto app = std::move(builder).build(std::move(*context));
  ASSERT_TRUE(app) << app.error().full_text();
  auto code = run_with_watchdog(*app);
  // Join and cleanup come before the fatal checks: a failing ASSERT leaves the test at once, and
  // destroying a joinable thread would terminate the process. The recorder must also go before
  // seen leaves scope.
  asker.join();
  g_source_remove(recorder);
  fs::remove_all(web_data);
  ASSERT_TRUE(code);

  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0] && answers[1] && answers[2]);
  EXPECT_TRUE(*answers[0]);
  EXPECT_FALSE(*answers[1]);
  EXPECT_FALSE(*answers[2]);
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].title, "Update verfügbar");
  EXPECT_EQ(seen[0].message, "Zeile eins\nZeile zwei");
  EXPECT_EQ(seen[0].ok, "Installieren");
  EXPECT_EQ(seen[0].cancel, "Später");
  EXPECT_EQ(seen[0].type, GTK_MESSAGE_INFO);
  EXPECT_FALSE(seen[0].has_parent);
}

// Builds an application without windows; `setup` runs as its setup hook.
zavo_core::Result<App> bare_app(const fs::path& web_data, SetupHook setup) {
  auto context = generate_context(BuiltInAssets{}, OriginPolicy::Development);
  // The error is returned because gtest's fatal assertions work only in functions returning void.
  if (!context) return zavo_core::fail(context.error());
  context->configuration.app.windows.clear();
  AppBuilder builder;
  builder.web_data_folder(web_data);
  builder.setup(std::move(setup));
  return std::move(builder).build(std::move(*context));
}

TEST(MessageDialog, FailsWhenTheShellStopsBeforeAnAnswer) {
  const fs::path web_data =
      fs::temp_directory_path() / ("quilo-drop-" + std::to_string(::getpid()));
  // The optional tells a call that never returned from one that returned an error.
  std::optional<zavo_core::Result<bool>> answer;
  std::thread asker;
  auto app = bare_app(web_data, [&](const AppHandle& handle) -> zavo_core::Result<void> {
    asker = std::thread([&answer] {
      answer = show_message_dialog({"Titel", "Text", "OK", "Abbrechen"});
    });
    // Once the dialog is on screen, the application ends unanswered.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer data) -> gboolean {
          GList* windows = gtk_window_list_toplevels();
          bool open = false;
          for (GList* it = windows; it != nullptr; it = it->next) {
            if (GTK_IS_MESSAGE_DIALOG(it->data)) open = true;
          }
          g_list_free(windows);
          if (open) static_cast<AppHandle*>(data)->exit(0);
          return open ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        new AppHandle(handle), [](gpointer data) { delete static_cast<AppHandle*>(data); });
    return {};
  });
  ASSERT_TRUE(app) << app.error().full_text();
  auto code = run_with_watchdog(*app);
  asker.join();
  fs::remove_all(web_data);
  ASSERT_TRUE(code);
  ASSERT_TRUE(answer.has_value());
  // This tests the Result itself: it must hold an error. A user's refusal would be a successful
  // Result containing false.
  EXPECT_FALSE(*answer);
}

TEST(Restart, EndsTheRunLoopAndNamesTheProgram) {
  const fs::path web_data = fs::temp_directory_path() / ("quilo-rs-" + std::to_string(::getpid()));
  auto app = bare_app(web_data, [](const AppHandle& handle) -> zavo_core::Result<void> {
    handle.restart("/opt/quilo/current/bin/QuiloRuzorur");
    return {};
  });
  ASSERT_TRUE(app) << app.error().full_text();
  // Nothing is recorded before the run, so the path found afterwards stems from the restart
  // request handled by it.
  EXPECT_EQ(app->restart_program(), std::nullopt);
  auto code = run_with_watchdog(*app);
  fs::remove_all(web_data);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(app->restart_program(), fs::path("/opt/quilo/current/bin/QuiloRuzorur"));
}

TEST(Restart, ExecsTheInstalledProgramWithTheOriginalArguments) {
  const fs::path root = fs::temp_directory_path() / ("quilo-restart-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path program = root / "versions" / "0.4.0" / "bin" / "QuiloRuzorur";
  fs::create_directories(program.parent_path());
  const fs::path record = root / "argv.txt";
  // The script writes its own path and each argument on a line of their own. The temporary stream
  // closes at the end of the statement, so the file is complete before it is executed.
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > '"
                         << record.string() << "'\n";
  fs::permissions(program, fs::perms(0755));
  // The relative target is resolved from the link's own folder, so current leads to versions/0.4.0
  // under root.
  fs::create_directory_symlink("versions/0.4.0", root / "current");

  // What the child's own command line is: this test binary's.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::string expected;
  // The kernel ends each argument with a NUL. Turned into newlines, "test\0-x\0" becomes
  // "test\n-x\n", the form the script's echo produces. The next step swaps only the text before
  // the first newline for the program path, still spelled through current.
  for (char& c : all) expected += c == '\0' ? '\n' : c;
  expected.replace(0, expected.find('\n'), (root / "current" / "bin" / "QuiloRuzorur").string());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // A successful exec replaces the whole process, so it happens in a child. Reaching _exit means
  // exec failed; 42 reports that to the parent without running the test binary's exit handlers a
  // second time.
  if (child == 0) {
    auto failed = exec_restart(root / "current" / "bin" / "QuiloRuzorur");
    (void)failed;
    ::_exit(42);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(record);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, expected);
  fs::remove_all(root);
}

TEST(Restart, FailsWhenTheProgramIsMissing) {
  // No fork is needed here, because a failed exec returns to the caller.
  auto failed = exec_restart("/nonexistent/current/bin/QuiloRuzorur");
  ASSERT_FALSE(failed);
}

}  // namespace
}  // namespace QuiloRuzorur::shell
