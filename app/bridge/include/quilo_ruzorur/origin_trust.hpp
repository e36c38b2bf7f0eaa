// Which web pages speak for the service: the trust list behind the
// self-provisioning and the web-session heal.
//
//   auto origin = commands::trusted_origin(call.page_url, kThisBuildOrigins);
//   if (!origin) return tl::unexpected(origin.error());   // "untrusted origin", ...
//
// The page is identified by the committed address of the calling page, which
// the shell reads off the web view and hands with each call; never by
// anything the page sends. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "quilo_app_config/permissions.hpp"

namespace QuiloRuzorur::commands {

// One entry of the trust list. A suffix entry (".example.com") matches every
// host below the domain at any depth, never the domain itself.
struct TrustEntry {
  std::string host;  // lower case; a leading "." makes it a suffix entry
  // Whether pages over plain http are trusted too (only the loopback
  // entries); every other entry needs https.
  bool plain_http = false;
};

// The entries in force under `policy`, in the order they are tested: the
// service's domain and its subdomains always; the two developer test domains
// with their subdomains and the two loopback hosts only in a development
// build.
[[nodiscard]] std::vector<TrustEntry> trust_list(OriginPolicy policy);

// The origin ("https://app.quilo.example", "http://127.0.0.1:8787") of the
// page at `page_url` when it is trusted under `policy`. The test folds ASCII
// letters and drops trailing dots of the host; the origin keeps the host as
// the URL has it and names a port only when it is not the scheme's default.
// Errors, as plain texts for the page: the URL parser's message, "caller has
// no host" (blank, data and file pages), "untrusted origin" (logged as a
// warning "refused self-provisioning from an untrusted origin host=<host>"
// under the target QuiloRuzorur::commands).
[[nodiscard]] tl::expected<std::string, std::string> trusted_origin(std::string_view page_url,
                                                                    OriginPolicy policy);

}  // namespace QuiloRuzorur::commands
