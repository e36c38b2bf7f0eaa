// The main body's fatal path when the helper thread of the generated
// configuration cannot be created: the system's error on standard error,
// exit status 101, and the log lines queued before it written out.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "quilo_ruzorur/main.hpp"
#include "quilo_ruzorur/single_instance.hpp"
#include "zavo_state/paths.hpp"

namespace QuiloRuzorur {
namespace {

namespace fs = std::filesystem;

int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

std::string logged_text(const fs::path& folder) {
  std::string text;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  return text;
}

TEST(MainBodyDeathTest, RefusedHelperThreadReportsTheSystemsErrorAndWritesOutTheLog) {
  // Forked, not re-executed: the child must see this test's HOME.
  GTEST_FLAG_SET(death_test_style, "fast");
  char pattern[] = "/tmp/quilo-main-body-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  ::setenv("HOME", home.c_str(), 1);
  const fs::path data = zavo_state::paths::app_data_dir();
  fs::create_directories(data);
  // A broken settings file makes start-up queue an ERROR line before the
  // helper thread is due.
  std::ofstream(data / "settings.json") << "{broken";

  EXPECT_EXIT(
      {
        auto instance = SingleInstance::acquire(data);
        const int status = QuiloRuzorur::main(instance, refuse_thread);
        // No exit handlers: only what the main body's own return wrote out
        // reaches the file.
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(101),
      "unable to create thread with 8MiB stack: io: " + std::system_category().message(EAGAIN));
  EXPECT_NE(logged_text(data / "logs").find("settings.json could not be parsed"),
            std::string::npos);
  fs::remove_all(home);
}

}  // namespace
}  // namespace QuiloRuzorur
