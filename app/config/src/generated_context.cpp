/*
 * Assembles the configuration, package identity, icons, command authority, assets and page scripts
 * into a GeneratedContext. The work happens in generate_context; build_generated_context calls it
 * with the origin policy of this build, and the helper-thread variant runs that call on a thread
 * with an explicit 8 MiB stack. Caller and thread share a BuilderJob on the caller's stack, so the
 * caller joins before it reads the result or returns. A thread that cannot be started is returned
 * as an error, while a builder that fails ends the process.
 */
#include "quilo_app_config/generated_context.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace QuiloRuzorur {

namespace {

using zavo_core::Result;

// The thread-creation error text below states this size in words, so the two have to change
// together.
constexpr size_t kBuilderStackSize = 8 * 1024 * 1024;
constexpr int kFatalExitStatus = 101;

// Compares element by element and in order: the same entries in another order count as different.
bool same_assets(const BuiltInAssets& a, const BuiltInAssets& b) {
  const auto same_entry = [](const AssetEntry& x, const AssetEntry& y) {
    return x.key == y.key && std::ranges::equal(x.stored, y.stored);
  };
  const auto same_html = [](const HtmlCspHashes& x, const HtmlCspHashes& y) {
    return x.html_key == y.html_key && std::ranges::equal(x.hashes, y.hashes);
  };
  return std::ranges::equal(a.table, b.table, same_entry) &&
         std::ranges::equal(a.global_hashes, b.global_hashes) &&
         std::ranges::equal(a.per_html_hashes, b.per_html_hashes, same_html);
}

// Filled in by the helper thread. An empty result means the builder delivered nothing, which is
// distinct from a builder that finished and reported an error.
struct BuilderJob {
  ContextBuilder builder;
  std::optional<Result<GeneratedContext>> result;
};

void* run_builder(void* argument) {
  auto* job = static_cast<BuilderJob*>(argument);
  job->result.emplace(job->builder());
  return nullptr;
}

[[noreturn]] void die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(kFatalExitStatus);
}

}  // namespace

bool GeneratedContext::operator==(const GeneratedContext& other) const {
  return configuration == other.configuration && package_identity == other.package_identity &&
         application_icon == other.application_icon &&
         default_window_icon == other.default_window_icon && tray_icon == other.tray_icon &&
         command_authority == other.command_authority &&
         same_assets(assets.assets(), other.assets.assets()) &&
         global_scripts == other.global_scripts;
}

Result<GeneratedContext> generate_context(const BuiltInAssets& assets, OriginPolicy policy) {
  ZAVO_TRY(configuration, build_configuration());
  AssetProvider provider(assets);

  PackageIdentity identity;
  identity.name = std::string(kProductName);
  ZAVO_TRY(version, with_context(parse_semantic_version(std::string(kVersionText)),
                                 "parsing the package version"));
  identity.version = std::move(version);
  identity.authors = "";
  identity.description = "Quilo Ruzorur desktop app";
  identity.package_name = "zavo-app";

  PermissionNamespaces namespaces = build_permission_namespaces();
  // Must run before namespaces is moved into the CommandAuthority below, because expanding the
  // permissions reads it.
  ZAVO_TRY(grants, with_context(build_grant_table(namespaces, policy), "building the grant table"));

  return GeneratedContext{std::move(configuration),
                          std::move(identity),
                          std::nullopt,
                          default_window_icon(),
                          std::nullopt,
                          CommandAuthority(std::move(namespaces), std::move(grants)),
                          provider,
                          global_scripts()};
}

Result<GeneratedContext> build_generated_context(BuiltInAssets assets) {
  return generate_context(assets, kThisBuildOrigins);
}

Result<GeneratedContext> run_context_builder_on_helper_thread(ContextBuilder builder,
                                                              ThreadCreate create_thread) {
  BuilderJob job{std::move(builder), std::nullopt};
  pthread_attr_t attributes;
  int failure = pthread_attr_init(&attributes);
  if (failure == 0) {
    pthread_t thread;
    failure = pthread_attr_setstacksize(&attributes, kBuilderStackSize);
    if (failure == 0) failure = create_thread(&thread, &attributes, run_builder, &job);
    // Creation is the last use of the attributes, so they are released whether it worked or not,
    // but only after a successful init.
    pthread_attr_destroy(&attributes);
    // The join makes the thread's write to job visible here and keeps job alive for as long as
    // run_builder uses it.
    if (failure == 0) pthread_join(thread, nullptr);
  }
  if (failure != 0) {
    // The pthread functions return the error number; errno is not set.
    return zavo_core::fail(zavo_core::ErrorChain(zavo_core::error::Error::io(std::error_code(
                                                     failure, std::system_category())))
                               .context("unable to create thread with 8MiB stack"));
  }

  // From here on the thread has run, so a missing or failed context is fatal instead of being
  // returned.
  if (!job.result || !*job.result) {
    const std::string reason =
        job.result ? job.result->error().full_text() : "the builder ended without a result";
    die("generated context failed during creation: " + reason);
  }
  return std::move(**job.result);
}

Result<GeneratedContext> build_generated_context_on_helper_thread(BuiltInAssets assets) {
  return run_context_builder_on_helper_thread([assets] { return build_generated_context(assets); });
}

}  // namespace QuiloRuzorur
