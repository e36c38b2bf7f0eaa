// Linux has no platform passkey service: the stand-in reports no provider,
// and a request that reaches it anyway fails at once.
#include "zavo_platform/passkey.hpp"

#include <utility>

namespace zavo_platform::passkey {
namespace {

class NoProvider final : public PasskeyPlatform {
 public:
  [[nodiscard]] bool provider_available() const override { return false; }
  [[nodiscard]] bool supports_excluded_credentials() const override { return false; }
  void perform(Request request, void* anchor, Completion done) override {
    (void)request;
    (void)anchor;
    done(Failure{kAuthorizationErrorDomain, 1000, "No passkey provider on this system"});
  }
};

}  // namespace

std::shared_ptr<PasskeyPlatform> system_platform() {
  static const auto platform = std::make_shared<NoProvider>();
  return platform;
}

}  // namespace zavo_platform::passkey
