// The common set-up of the desktop tests: a fresh HOME, the fake Quilo
// service, an in-memory keychain, the recording file-provider port, the
// program's pool runtime, the log captured, and a helper that runs the real
// shell (under Xvfb) until a condition holds.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "quilo_app_config/assets.hpp"
#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/file_provider_port.hpp"
#include "quilo_ruzorur/startup.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/testing/recording_file_provider.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "quilo_ruzorur/webwindow.hpp"
#include "quilo_shell/app.hpp"
#include "zavo_state/paths.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace QuiloRuzorur::testing {

namespace fs = std::filesystem;

// Makes the missing parent folders first, so a test can write settings.json before anything has
// created its folder. An existing file is replaced, and the temporary stream closes at the end of
// the statement, so the content can be read back once this returns.
inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Every needle appears in `text`, each after the one before.
inline ::testing::AssertionResult InOrder(const std::string& text,
                                          const std::vector<std::string>& needles) {
  std::size_t from = 0;
  for (const auto& needle : needles) {
    const std::size_t at = text.find(needle, from);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << needle << "\" missing (or out of order) in:\n"
                                           << text;
    }
    // Searching resumes behind the match, so a repeated needle needs its own occurrence: {"ab",
    // "ab"} fails on "ab" but passes on "abab", where the second search starts at 2.
    from = at + needle.size();
  }
  return ::testing::AssertionSuccess();
}

// Keeps every formatted line; readable while other threads log.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  [[nodiscard]] std::string text() {
    // This is the mutex that base_sink holds while a line is written, and the copy is made before
    // it is released, so a caller gets whole lines.
    std::lock_guard lock(this->mutex_);
    return text_;
  }

 protected:
  // base_sink calls this with its mutex already held. Locking it again here would deadlock, since
  // std::mutex is not recursive.
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    this->formatter_->format(message, formatted);
    text_.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

// The set-up is in the constructor rather than SetUp(), so constructors of derived fixtures can
// already use home_, keychain_ and sink_. It installs process-wide objects, so two of these
// fixtures must not be alive at once.
class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest() {
    ::unsetenv("ZAVO_WEB_URL");
    ::unsetenv("ZAVO_API_URL");
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, and home_ is
    // taken from it only afterwards.
    char pattern[] = "/tmp/quilo-desktop-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);

    port_ = std::make_shared<context::testing::RecordingFileProvider>();
    context::install_file_provider(port_);
    runtime_ = std::make_shared<context::PoolRuntime>();
    context::install_runtime(runtime_);
    // Only a pointer to the member is handed over, so the destructor has to withdraw it before
    // keychain_ goes away.
    use_keychain(&keychain_);
    // Starts with empty slots; a derived fixture that needs the bridge installs its own after this
    // constructor.
    install_desktop_slots({});
    set_handoff_bound(std::chrono::seconds(5));

    sink_ = std::make_shared<CaptureSink>();
    sink_->set_pattern("%l %n: %v");
    for (const char* target : {"QuiloRuzorur", "QuiloRuzorur::webwindow"}) {
      // spdlog throws when a name is registered twice, so any logger of that name is dropped
      // first.
      spdlog::drop(target);
      auto logger = std::make_shared<spdlog::logger>(target, sink_);
      logger->set_level(spdlog::level::debug);
      spdlog::register_logger(logger);
    }

    auto quilo = zavo_testing::quilo::FakeQuilo::start();
    if (!quilo) ADD_FAILURE() << quilo.error().full_text();
    quilo_ = std::move(*quilo);
  }

  ~DesktopTest() override {
    // Null when the test never called load_context(). Accounts are shut down first, while the
    // runtime and the fake service they may still need are running.
    if (context_) {
      for (const auto& [id, account] : context_->accounts.get()) {
        (void)account.shut_down(std::chrono::seconds(30));
      }
    }
    runtime_->shut_down();
    context::install_runtime(nullptr);
    context::install_file_provider(nullptr);
    use_keychain(nullptr);
    install_desktop_slots({});
    quilo_->stop();
    for (const char* target : {"QuiloRuzorur", "QuiloRuzorur::webwindow"}) spdlog::drop(target);
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which matters because an exception
    // leaving a destructor ends the process.
    fs::remove_all(home_, ignored);
  }

  // The sink only appends, so a test can note log().size() and later read just the newer lines
  // with substr().
  [[nodiscard]] std::string log() const { return sink_->text(); }
  [[nodiscard]] static fs::path app_dir() { return zavo_state::paths::app_data_dir(); }

  // Builds the context from the settings file as start-up does.
  const ContextHandle& load_context() {
    context_ = std::make_shared<context::AppContext>(settings::Settings::load());
    return context_;
  }

  // Builds the application with the managed context, `hook` as setup hook
  // (the program's setup when empty), hide_on_close and on_run_event, and
  // runs it. `done` is asked every 50 ms on the main thread; once it holds,
  // `inspect` runs there and the loop ends. Fails the test after 240 s.
  zavo_core::Result<int> run_app(std::function<bool(const shell::AppHandle&)> done,
                                 std::function<void(const shell::AppHandle&)> inspect = {},
                                 shell::SetupHook hook = {}) {
    // Stays Development even when a test gives the bridge hooks the Release policy; the two are
    // set separately.
    auto generated = generate_context(settings_ui_assets(), OriginPolicy::Development);
    if (!generated) return zavo_core::fail(generated.error());
    shell::AppBuilder builder;
    if (!hook) {
      // Copies the handle as it is now, so call load_context() before run_app(); a later call
      // would not change what this run uses.
      hook = [context = context_](const shell::AppHandle& app) { return setup(app, context); };
    }
    builder.manage(context_)
        .setup(std::move(hook))
        .invoke_handler(invoke_handler())
        .on_window_event(hide_on_close)
        .web_data_folder(app_dir() / "webkit");
    commands::dispatch_on_runtime(builder);
    ZAVO_TRY(app, std::move(builder).build(std::move(*generated)));

    struct Poll {
      shell::AppHandle app;
      std::function<bool(const shell::AppHandle&)> done;
      std::function<void(const shell::AppHandle&)> inspect;
      std::chrono::steady_clock::time_point deadline;
    };
    // GLib owns this object from the next call on: the destroy callback deletes it whichever way
    // the source is removed. The deadline counts from here, so start-up time is included.
    auto* poll = new Poll{app.handle(), std::move(done), std::move(inspect),
                          std::chrono::steady_clock::now() + std::chrono::seconds(240)};
    const guint source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Poll*>(data);
          // Asked before the deadline is looked at, so a condition first seen to hold at 241 s
          // still passes.
          if (p->done(p->app)) {
            // Runs before exit() so that the windows can still be queried.
            if (p->inspect) p->inspect(p->app);
            p->app.exit(0);
            return G_SOURCE_REMOVE;
          }
          if (std::chrono::steady_clock::now() > p->deadline) {
            // ADD_FAILURE records the failure but does not leave the function, so the loop must be
            // ended explicitly, with a status distinct from the 0 of a met condition.
            ADD_FAILURE() << "the condition did not hold within 240 s; log:\n";
            p->app.exit(99);
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        },
        poll, [](gpointer data) { delete static_cast<Poll*>(data); });
    auto code = app.run(on_run_event);
    // The callbacks usually capture the test's locals by reference, so a source left behind could
    // call them after the test has returned. Removing it also frees the Poll.
    if (!code) g_source_remove(source);  // otherwise it removed itself
    return code;
  }

  fs::path home_;
  settings::MemoryKeychain keychain_;
  std::shared_ptr<context::testing::RecordingFileProvider> port_;
  std::shared_ptr<context::PoolRuntime> runtime_;
  std::unique_ptr<zavo_testing::quilo::FakeQuilo> quilo_;
  ContextHandle context_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace QuiloRuzorur::testing
