// The platform's passkey provider, as the native passkey ceremony sees it:
// whether there is one, whether it honours a list of credentials to exclude
// from a registration, and running one registration or assertion request.
//
//   auto platform = zavo_platform::passkey::system_platform();
//   if (platform->provider_available()) platform->perform(request, anchor, done);
//
// On systems without a platform passkey service (Linux) the stand-in reports
// no provider, so every ceremony is refused before a request is built.
//
// `perform` returns at once; `done` runs later, on any thread, usually once.
// A provider may misbehave and complete a request twice: the caller keeps its
// own once-only guard. Requests carry bytes already decoded from the page's
// base64url text; completions carry raw bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zavo_platform::passkey {

using Bytes = std::vector<std::uint8_t>;

// A registration (creation of a new passkey).
struct RegistrationRequest {
  std::string relying_party_id;
  std::string user_name;
  Bytes user_id;
  Bytes challenge;
  std::optional<std::string> user_verification;  // passed on unchanged
  // Set only when the page sent a list and the provider supports exclusion.
  std::optional<std::vector<Bytes>> excluded_credentials;
};

// An assertion (sign-in with an existing passkey).
struct AssertionRequest {
  std::string relying_party_id;
  Bytes challenge;
  std::optional<std::string> user_verification;
  std::optional<std::vector<Bytes>> allowed_credentials;
};

using Request = std::variant<RegistrationRequest, AssertionRequest>;

struct RegistrationCredential {
  Bytes credential_id;
  Bytes client_data_json;
  std::optional<Bytes> attestation_object;  // none: the provider gave none
};

struct AssertionCredential {
  Bytes credential_id;
  Bytes client_data_json;
  Bytes authenticator_data;
  Bytes signature;
  Bytes user_id;  // may be empty
};

// A credential of a kind the ceremony does not know.
struct OtherCredential {};

// The provider's failure: its error domain, numeric code and the localized
// description shown to the user.
struct Failure {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};

// The platform's error domain of authorization failures and its code for a
// ceremony the user cancelled.
inline constexpr const char* kAuthorizationErrorDomain = "ASAuthorizationErrorDomain";
inline constexpr std::int64_t kCanceledCode = 1001;

using Outcome = std::variant<RegistrationCredential, AssertionCredential, OtherCredential, Failure>;
using Completion = std::function<void(Outcome)>;

class PasskeyPlatform {
 public:
  virtual ~PasskeyPlatform() = default;
  // Whether the system has a platform passkey provider at all.
  [[nodiscard]] virtual bool provider_available() const = 0;
  // Whether a registration may carry credentials to exclude.
  [[nodiscard]] virtual bool supports_excluded_credentials() const = 0;
  // Starts the request, presented over `anchor` (a native window, or null
  // for the platform's choice).
  virtual void perform(Request request, void* anchor, Completion done) = 0;
};

// This system's provider: on Linux a stand-in without a provider.
[[nodiscard]] std::shared_ptr<PasskeyPlatform> system_platform();

}  // namespace zavo_platform::passkey
