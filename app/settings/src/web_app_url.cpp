/*
 * Builds the web app's address from web_domain if that is set and not empty, otherwise from the
 * scheme, host and port of api_base_url, whose path is dropped.
 */
#include "quilo_ruzorur/settings.hpp"

#include "zavo_core/url.hpp"

namespace QuiloRuzorur::settings {

std::string Settings::web_app_url() const {
  if (web_domain && !web_domain->empty()) {
    const std::string& domain = *web_domain;
    if (domain.starts_with("http://") || domain.starts_with("https://")) {
      const std::size_t end = domain.find_last_not_of('/');
      return domain.substr(0, end == std::string::npos ? 0 : end + 1) + "/";
    }
    return "https://" + domain + "/";
  }
  const auto url = zavo_core::url::Url::parse(api_base_url);
  // Returned as it stands, with no slash added.
  if (!url) return api_base_url;
  std::string text = url->scheme() + "://" + (url->has_host() ? url->host() : "127.0.0.1");
  if (url->port()) text += ":" + std::to_string(*url->port());
  return text + "/";
}

}  // namespace QuiloRuzorur::settings
