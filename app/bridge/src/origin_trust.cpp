/*
 * Decides whether a page address belongs to the service and, if so, returns its origin. The
 * address is parsed, its host is reduced to a comparison key, and the key is tested against the
 * entries that the policy puts in force. The key serves the comparison alone; the origin and the
 * log line come from the parsed URL.
 */
#include "quilo_ruzorur/origin_trust.hpp"

#include "log.hpp"
#include "quilo_app_config/build_constants.hpp"
#include "zavo_core/url.hpp"

namespace QuiloRuzorur::commands {

namespace {

// "App.Example.COM." becomes "app.example.com", so neither letter case nor a final dot changes the
// verdict.
std::string comparison_key(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string key(host);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

bool matches(const TrustEntry& entry, std::string_view key) {
  // The leading dot is part of the comparison: ".example.com" matches "a.b.example.com", but
  // neither "example.com" nor "notexample.com".
  if (entry.host.starts_with('.')) return key.ends_with(entry.host);
  return key == entry.host;
}

}  // namespace

std::vector<TrustEntry> trust_list(OriginPolicy policy) {
  const std::string service(build::kServiceWebDomain);
  // Two entries are needed because a suffix entry leaves out the domain itself.
  std::vector<TrustEntry> entries = {{service}, {"." + service}};
  if (policy == OriginPolicy::Development) {
    const std::string first(build::kFirstDeveloperTestDomain);
    const std::string second(build::kSecondDeveloperTestDomain);
    entries.push_back({first});
    entries.push_back({"." + first});
    entries.push_back({second});
    entries.push_back({"." + second});
    entries.push_back({std::string(build::kLoopbackHostName), true});
    entries.push_back({std::string(build::kLoopbackAddress), true});
  }
  return entries;
}

tl::expected<std::string, std::string> trusted_origin(std::string_view page_url,
                                                      OriginPolicy policy) {
  auto url = zavo_core::url::Url::parse(page_url);
  if (!url) return tl::unexpected(url.error().full_text());
  if (!url->has_host()) return tl::unexpected(std::string("caller has no host"));

  const std::string key = comparison_key(url->host());
  for (const TrustEntry& entry : trust_list(policy)) {
    if (!matches(entry, key)) continue;
    // The first matching entry decides, scheme included: a service page over
    // plain http could be read and altered on its way.
    if (url->scheme() == "https" || (entry.plain_http && url->scheme() == "http")) {
      return url->origin();
    }
    break;
  }
  bridge::detail::commands_log()->warn("refused self-provisioning from an untrusted origin host={}",
                                       zavo_core::log::bounded(url->host()));
  return tl::unexpected(std::string("untrusted origin"));
}

}  // namespace QuiloRuzorur::commands
