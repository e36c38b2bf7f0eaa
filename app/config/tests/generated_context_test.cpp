/*
 * Builds the complete application context from the fixture assets, mostly through the helper
 * thread with the large stack, and checks what it holds: package identity, icons, global scripts
 * and the asset table. Two kinds of failure are kept apart. A thread that cannot be created comes
 * back as an error the caller can handle, while a builder that fails on the thread ends the
 * process with status 101 and one line on the error output.
 */
#include "quilo_app_config/generated_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <system_error>

namespace QuiloRuzorur {
BuiltInAssets fixture_ui_assets();

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// For tests that expect success: it unwraps the result, so they can work with a plain context.
GeneratedContext build_on_thread() {
  return build_generated_context_on_helper_thread(fixture_ui_assets()).value();
}

TEST(GeneratedContext, PackageIdentityAndIcons) {
  const GeneratedContext context = build_on_thread();
  const PackageIdentity& identity = context.package_identity;
  EXPECT_EQ(identity.name, "Quilo Ruzorur");
  EXPECT_EQ(identity.name, context.configuration.product_name);
  EXPECT_EQ(identity.version, (SemanticVersion{0, 3, 0, {}, {}}));
  EXPECT_EQ(identity.authors, "");
  EXPECT_EQ(identity.description, "Quilo Ruzorur desktop app");
  EXPECT_EQ(identity.package_name, "zavo-app");

  EXPECT_FALSE(context.application_icon);
  EXPECT_FALSE(context.tray_icon);
  // The default window icon is the only one set, and the lines below dereference it.
  ASSERT_TRUE(context.default_window_icon);
  EXPECT_EQ(context.default_window_icon->width, 32u);
  EXPECT_EQ(context.default_window_icon->pixels().size(), 4096u);
}

TEST(GeneratedContext, GlobalScriptsInOrderCoreFirstUpdaterLast) {
  const GeneratedContext context = build_on_thread();
  ASSERT_TRUE(context.global_scripts);
  const GlobalScriptList& scripts = *context.global_scripts;
  // One core script and seven plugin scripts. The loop below relies on this count, since script i
  // is matched with plugins[i - 1] and the array has seven names.
  ASSERT_EQ(scripts.size(), 8u);
  // The first defines the global object; every other one attaches one plugin
  // and leaves the page alone without the object.
  EXPECT_THAT(std::string(scripts[0]), HasSubstr("defineProperty(window, \"__QUILO__\""));
  const char* plugins[] = {"autostart", "clipboard", "dialog", "notification",
                           "opener",    "process",   "updater"};
  for (size_t i = 1; i < scripts.size(); ++i) {
    const std::string script(scripts[i]);
    EXPECT_THAT(script, HasSubstr("if (!q) return;")) << i;
    EXPECT_THAT(script, HasSubstr(std::string("q.") + plugins[i - 1] + " = ")) << i;
  }
}

TEST(GeneratedContext, AssetProviderIsACopyOfTheGivenTable) {
  // This table and the one inside the context come from separate calls. Equal addresses below
  // therefore show that both refer to the same stored bytes, which neither of them owns.
  const BuiltInAssets assets = fixture_ui_assets();
  const GeneratedContext context = build_on_thread();
  const auto listed = context.assets.list_assets();
  ASSERT_EQ(listed.size(), assets.table.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].first, assets.table[i].key);
    EXPECT_EQ(listed[i].second.data(), assets.table[i].stored.data());  // referred to, not copied
  }
  EXPECT_FALSE(context.assets.lookup_asset("/no-such-file"));
}

TEST(GeneratedContext, TwoBuildsAreEqual) {
  const GeneratedContext first = build_on_thread();
  const GeneratedContext second = build_on_thread();
  EXPECT_TRUE(first == second);
  // And the comparison sees a difference.
  GeneratedContext changed = build_on_thread();
  // One added space in one nested field is enough, which shows that the equality above is not
  // trivially true.
  changed.package_identity.name += " ";
  EXPECT_FALSE(first == changed);
}

TEST(GeneratedContext, BuilderRunsOnAnEightMebibyteStack) {
  // Stays 0 if the attributes cannot be read, so the size check below fails instead of passing
  // unnoticed.
  size_t stack_size = 0;
  const GeneratedContext context = *run_context_builder_on_helper_thread([&] {
    pthread_attr_t attributes;
    // The lambda runs on the helper thread, so pthread_self() names that thread and not the test's
    // own. A successful call fills the attributes with resources that have to be destroyed again.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack_size);
      pthread_attr_destroy(&attributes);
    }
    return build_generated_context(fixture_ui_assets());
  });
  // At least 8388608 bytes; the system may give more than was asked for.
  EXPECT_GE(stack_size, size_t{8} * 1024 * 1024);
  EXPECT_EQ(context.package_identity.name, "Quilo Ruzorur");
}

// The system's refusal comes back as the error, with the system's text;
// nothing is printed and the process goes on (the start-up then returns 101).
TEST(GeneratedContext, HelperThreadThatCannotBeCreatedIsAnErrorWithTheSystemsText) {
  // Takes the place of pthread_create, which reports failure by returning the error number and not
  // through errno. It starts nothing, so the failure can be tested without exhausting the system's
  // threads.
  const ThreadCreate refuse = [](pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                 void*) -> int { return EAGAIN; };
  bool built = false;
  const auto context = run_context_builder_on_helper_thread(
      [&] {
        built = true;
        return build_generated_context(fixture_ui_assets());
      },
      refuse);
  ASSERT_FALSE(context);
  // The builder must not run on the calling thread as a substitute, since that thread's stack may
  // be too small.
  EXPECT_FALSE(built);
  // text() gives only the outermost message; full_text() appends the cause behind it.
  EXPECT_EQ(context.error().text(), "unable to create thread with 8MiB stack");
  EXPECT_EQ(context.error().full_text(), "unable to create thread with 8MiB stack: io: " +
                                             std::system_category().message(EAGAIN));
}

TEST(GeneratedContextDeathTest, FailedParseEndsWithStatus101AndOneLine) {
  // The child process runs the test binary anew up to this test instead of continuing from a bare
  // fork, which is unreliable once threads are in use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)run_context_builder_on_helper_thread([]() -> zavo_core::Result<GeneratedContext> {
          // "0.3" lacks the patch number, so the builder returns here with an error and the
          // context is not built. The added context stands in front of the parser's message, as
          // the expected line shows; its anchors at both ends rule out further output.
          ZAVO_TRY(version,
                   with_context(parse_semantic_version("0.3"), "parsing the package version"));
          (void)version;
          return build_generated_context(fixture_ui_assets());
        });
      },
      ::testing::ExitedWithCode(101),
      "^generated context failed during creation: parsing the package version: unexpected "
      "version text \"0.3\", expected MAJOR.MINOR.PATCH\n$");
}

}  // namespace
}  // namespace QuiloRuzorur
