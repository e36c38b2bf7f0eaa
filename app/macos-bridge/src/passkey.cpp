// The passkey ceremony over the PasskeyPlatform interface: the portable core
// of zavo_passkey_run. The options JSON of the page becomes a platform
// request; the platform's credential becomes the JSON of a WebAuthn public-key
// credential, which the page hands to its server unchanged.
//
// Everything after zavo_passkey_run's return runs on the main queue: the
// refusals, building the request, handling the provider's completion (which
// may arrive on any thread and is posted over) and the report. The current
// ceremony is therefore touched on one thread only and needs no lock.
#include "zavo_bridge/passkey.h"

#include <glib-object.h>
#include <glib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zavo_bridge/passkey_seam.hpp"

namespace zavo_bridge::passkey {
namespace {

namespace platform = zavo_platform::passkey;
using Json = nlohmann::json;

// The GLib default main context, which the shell's loop runs.
class GlibMainQueue final : public MainQueue {
 public:
  // Hands the work to GLib as a one-shot source. GLib carries a single pointer, so the closure
  // moves to the heap and the destroy notify deletes it when the source goes away, whether or not
  // it ran. G_PRIORITY_DEFAULT ranks it with ordinary events rather than behind them, as the usual
  // idle priority would.
  void post(std::function<void()> work) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // Removing the source keeps the work from running again on the next loop iteration; it
          // also triggers the delete below.
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

void* retain_gobject(void* anchor) { return g_object_ref(anchor); }
void release_gobject(void* anchor) { g_object_unref(anchor); }

// What one ceremony needs from outside. Each run takes its own copy, so a later install does not
// change a ceremony that has already been requested.
struct Seam {
  std::shared_ptr<platform::PasskeyPlatform> platform;
  std::shared_ptr<MainQueue> queue;
  AnchorOwnership ownership;
};

// Guards `installed`, which is read on whatever thread calls zavo_passkey_run, before the hop to
// the main queue.
std::mutex seam_mutex;
Seam installed;

// Fills the gaps in a copy and leaves `installed` as it was, so a part that was installed as null
// gets its default on each call.
Seam current_seam() {
  std::lock_guard lock(seam_mutex);
  Seam seam = installed;
  if (!seam.platform) seam.platform = platform::system_platform();
  if (!seam.queue) {
    static const auto glib_queue = std::make_shared<GlibMainQueue>();
    seam.queue = glib_queue;
  }
  // The GObject pair applies only when both functions are null. A half-filled ownership is kept as
  // given, and retain_anchor then skips the missing half, so a window is never retained by one
  // scheme and released by the other.
  if (seam.ownership.retain == nullptr && seam.ownership.release == nullptr) {
    seam.ownership = {retain_gobject, release_gobject};
  }
  return seam;
}

// The anchor, retained for as long as any copy of this is alive.
using Anchor = std::shared_ptr<void>;

// Takes one reference now and gives it back through the shared_ptr's deleter when the last copy
// dies, on whichever thread that happens. The pointer that retain returns is the one held and
// released. A null window gives an empty Anchor, and the platform then receives a null pointer.
Anchor retain_anchor(void* window, const AnchorOwnership& ownership) {
  if (window == nullptr) return nullptr;
  if (ownership.retain != nullptr) window = ownership.retain(window);
  auto release = ownership.release;
  return Anchor(window, [release](void* held) {
    if (release != nullptr) release(held);
  });
}

// --- base64url ------------------------------------------------------------

std::string encode_base64url(const platform::Bytes& bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. A single byte 0x41 needs 4 * 1 + 1 = 5: the call writes "QQ==" and returns 4, the
  // resize drops the NUL, and stripping the padding leaves "QQ".
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  out.erase(std::remove(out.begin(), out.end(), '='), out.end());
  return out;
}

bool is_base64_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Accepts base64url and standard base64, with or without padding; anything
// else (a foreign character, a length of 4n+1, padding inside) is none.
std::optional<platform::Bytes> decode_base64url(std::string text) {
  // EVP_DecodeBlock knows only the standard alphabet and whole groups of four, so the text is
  // brought into that form first.
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text.push_back('=');
  // For text of only '=' the search returns npos, and adding 1 wraps to 0 letters, so the padding
  // is 4 and the text is refused. A lone "A" becomes "A===" with padding 3 and is refused as well.
  const std::size_t letters = text.find_last_not_of('=') + 1;
  const std::size_t padding = text.size() - letters;
  if (padding > 2) return std::nullopt;
  // Checked here because EVP_DecodeBlock tolerates surrounding whitespace, which would upset the
  // length arithmetic below. An '=' between letters fails this test too.
  for (std::size_t i = 0; i < letters; ++i) {
    if (!is_base64_letter(text[i])) return std::nullopt;
  }
  platform::Bytes out(text.size() / 4 * 3);
  const int decoded =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes. "QQ==" decodes to 3 bytes with padding 2, so
  // one byte remains.
  out.resize(static_cast<std::size_t>(decoded) - padding);
  return out;
}

// --- reading the options ----------------------------------------------------

const Json* member(const Json& object, const char* key) {
  // A non-object has no members, so callers may pass a value of any JSON type. The returned
  // pointer points into `object` and is valid only while that document lives unchanged.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A byte string of the options: absent, not text, empty or undecodable is
// missing.
std::optional<platform::Bytes> bytes_member(const Json& object, const char* key) {
  auto text = text_member(object, key);
  // The empty text would decode to zero bytes successfully; it is turned away here so that a
  // required challenge or user id cannot be blank.
  if (!text || text->empty()) return std::nullopt;
  return decode_base64url(std::move(*text));
}

// The credential ids of a descriptor list; elements that are not objects or
// whose id does not decode are dropped.
std::vector<platform::Bytes> descriptors_from(const Json& list) {
  std::vector<platform::Bytes> ids;
  for (const Json& element : list) {
    if (auto id = bytes_member(element, "id")) ids.push_back(std::move(*id));
  }
  return ids;
}

// A value of another type reads as absent, so a malformed credential list leaves the request
// without one instead of failing the ceremony.
const Json* array_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

// --- the ceremony -----------------------------------------------------------

class Ceremony;
// Set while a ceremony is running, which is how start_on_main refuses a second one. report clears
// it.
std::shared_ptr<Ceremony> current_ceremony;  // main queue only

// One request from options to callback. It must be owned by a shared_ptr, since run and report
// call shared_from_this. Each path ends in report, which calls the callback at most once.
class Ceremony : public std::enable_shared_from_this<Ceremony> {
 public:
  Ceremony(Seam seam, Anchor anchor, zavo_passkey_cb callback, void* context)
      : seam_(std::move(seam)), anchor_(std::move(anchor)), cb_(callback), ctx_(context) {}

  void register_with_options(const Json& options) {
    std::optional<std::string> rp_id;
    if (const Json* rp = member(options, "rp"); rp != nullptr && rp->is_object()) {
      rp_id = text_member(*rp, "id");
    }
    // The top-level "rpId" is consulted only when "rp" yields no text id; an "rp.id" that is
    // present wins, even if empty.
    if (!rp_id) rp_id = text_member(options, "rpId");
    std::optional<std::string> user_name;
    std::optional<platform::Bytes> user_id;
    if (const Json* user = member(options, "user"); user != nullptr && user->is_object()) {
      user_name = text_member(*user, "name");
      user_id = bytes_member(*user, "id");
    }
    auto challenge = bytes_member(options, "challenge");
    if (!rp_id || !user_name || !user_id || !challenge) {
      finish_error("failed", "Malformed creation options");
      return;
    }
    platform::RegistrationRequest request{std::move(*rp_id),
                                          std::move(*user_name),
                                          std::move(*user_id),
                                          std::move(*challenge),
                                          {},
                                          {}};
    // The selection need not be an object: text_member then finds nothing and the preference stays
    // unset.
    if (const Json* selection = member(options, "authenticatorSelection")) {
      request.user_verification = text_member(*selection, "userVerification");
    }
    if (const Json* excluded = array_member(options, "excludeCredentials");
        excluded != nullptr && seam_.platform->supports_excluded_credentials()) {
      request.excluded_credentials = descriptors_from(*excluded);
    }
    run(std::move(request));
  }

  void authenticate_with_options(const Json& options) {
    auto rp_id = text_member(options, "rpId");
    auto challenge = bytes_member(options, "challenge");
    if (!rp_id || !challenge) {
      finish_error("failed", "Malformed request options");
      return;
    }
    platform::AssertionRequest request{std::move(*rp_id), std::move(*challenge), {}, {}};
    request.user_verification = text_member(options, "userVerification");
    if (const Json* allowed = array_member(options, "allowCredentials")) {
      request.allowed_credentials = descriptors_from(*allowed);
    }
    run(std::move(request));
  }

 private:
  void run(platform::Request request) {
    // The completion keeps the ceremony alive and brings the outcome back to
    // the main queue, whichever thread the provider completes on.
    auto self = shared_from_this();
    auto queue = seam_.queue;
    // The anchor goes over as a bare pointer. The completion holds `self`, and with it the
    // retained anchor, for as long as the provider keeps the completion.
    seam_.platform->perform(std::move(request), anchor_.get(),
                            [self, queue](platform::Outcome outcome) {
                              queue->post([self, outcome = std::move(outcome)]() mutable {
                                self->complete(std::move(outcome));
                              });
                            });
  }

  void complete(platform::Outcome outcome) {
    // A provider that completes twice is ignored the second time.
    if (fired_) return;
    if (auto* registration = std::get_if<platform::RegistrationCredential>(&outcome)) {
      if (!registration->attestation_object) {
        finish_error("failed", "Missing attestation object");
        return;
      }
      Json response = {
          {"clientDataJSON", encode_base64url(registration->client_data_json)},
          {"attestationObject", encode_base64url(*registration->attestation_object)},
          {"transports", Json::array({"internal", "hybrid"})},
      };
      finish_credential(registration->credential_id, std::move(response));
    } else if (auto* assertion = std::get_if<platform::AssertionCredential>(&outcome)) {
      Json response = {
          {"clientDataJSON", encode_base64url(assertion->client_data_json)},
          {"authenticatorData", encode_base64url(assertion->authenticator_data)},
          {"signature", encode_base64url(assertion->signature)},
      };
      // The user handle is optional in an assertion, so the key is left out rather than sent as an
      // empty string.
      if (!assertion->user_id.empty())
        response["userHandle"] = encode_base64url(assertion->user_id);
      finish_credential(assertion->credential_id, std::move(response));
    } else if (auto* failure = std::get_if<platform::Failure>(&outcome)) {
      finish_error(error_code(*failure), failure->description);
    } else {
      finish_error("failed", "Unexpected credential type");
    }
  }

  // Returns string literals, so the code outlives the failure it was derived from. Cancellation is
  // decided by domain and code together, as a code has meaning only within its domain. The rest
  // goes by wording: a description containing "Associated Domain" in any letter case gives
  // "not_configured".
  static const char* error_code(const platform::Failure& failure) {
    if (failure.domain == platform::kAuthorizationErrorDomain &&
        failure.code == platform::kCanceledCode) {
      return "cancelled";
    }
    std::string lowered = failure.description;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered.find("associated domain") != std::string::npos) return "not_configured";
    return "failed";
  }

  void finish_credential(const platform::Bytes& credential_id, Json response) {
    // Declared outside the try so that the callback runs after it; an exception thrown by the
    // callback is then not mistaken for a serialization failure and reported again.
    std::string text;
    try {
      const std::string id = encode_base64url(credential_id);
      const Json credential = {
          {"id", id},
          {"rawId", id},
          {"type", "public-key"},
          {"authenticatorAttachment", "platform"},
          {"clientExtensionResults", Json::object()},
          {"response", std::move(response)},
      };
      text = credential.dump();
    } catch (const std::exception&) {
      finish_error("failed", "Response serialization failed");
      return;
    }
    finish_response(text);
  }

  void finish_response(const std::string& json) { report(json.c_str(), nullptr, nullptr); }

  void finish_error(const char* code, const std::string& message) {
    report(nullptr, code, message.c_str());
  }

  // The single exit of a started ceremony. Success passes a response with null code and message,
  // an error the reverse. The strings belong to the callers' frames, so the callback must copy
  // what it wants to keep.
  void report(const char* response, const char* code, const char* message) {
    if (fired_) return;
    fired_ = true;
    // Stays alive until the callback has returned, even once no longer current.
    auto self = shared_from_this();
    // Cleared before the callback, so a ceremony started from within it is not refused as already
    // running.
    if (current_ceremony == self) current_ceremony.reset();
    cb_(ctx_, response, code, message);
  }

  Seam seam_;
  Anchor anchor_;
  zavo_passkey_cb cb_;
  void* ctx_;
  bool fired_ = false;
};

// Refusals made here call the callback directly, since no Ceremony exists yet. Their order decides
// the answer: without a provider even broken options give "unsupported".
void start_on_main(const Seam& seam, bool registration, const std::optional<std::string>& options,
                   const Anchor& anchor, zavo_passkey_cb callback, void* context) {
  if (!seam.platform->provider_available()) {
    callback(context, nullptr, "unsupported", "Passkeys require macOS 12");
    return;
  }
  if (current_ceremony) {
    callback(context, nullptr, "failed", "A passkey ceremony is already running");
    return;
  }
  // With exceptions turned off, a parse error yields a discarded value, the same one used for
  // absent options. Neither is an object, and nor is a valid array such as [1], so one test covers
  // them all.
  Json parsed = options ? Json::parse(*options, nullptr, false) : Json(Json::value_t::discarded);
  if (!parsed.is_object()) {
    callback(context, nullptr, "failed", "Invalid options JSON");
    return;
  }
  auto ceremony = std::make_shared<Ceremony>(seam, anchor, callback, context);
  // Must precede the calls below, which can fail and report at once. Set afterwards, a finished
  // ceremony would stay current and block the following ones.
  current_ceremony = ceremony;
  if (registration) {
    ceremony->register_with_options(parsed);
  } else {
    ceremony->authenticate_with_options(parsed);
  }
}

}  // namespace

// Replaces all three parts together; null parts select the defaults in current_seam.
void install(std::shared_ptr<platform::PasskeyPlatform> platform, std::shared_ptr<MainQueue> queue,
             AnchorOwnership ownership) {
  std::lock_guard lock(seam_mutex);
  installed = Seam{std::move(platform), std::move(queue), ownership};
}

}  // namespace zavo_bridge::passkey

extern "C" void zavo_passkey_run(int registration, const char* options_json, void* anchor,
                                 zavo_passkey_cb callback, void* context) {
  namespace passkey = zavo_bridge::passkey;
  std::optional<std::string> options;
  // Text that is null or not valid UTF-8 leaves `options` empty and is refused later on the main
  // queue, so the caller never gets the callback from inside this call when the queue defers its
  // work. The text is copied, so the caller's buffer is not needed after the return.
  if (options_json != nullptr && g_utf8_validate(options_json, -1, nullptr)) {
    options.emplace(options_json);
  }
  passkey::Seam seam = passkey::current_seam();
  // Retained before the hop, because the caller may drop its window before the posted work runs.
  passkey::Anchor held = passkey::retain_anchor(anchor, seam.ownership);
  // A separate copy, as the capture below moves `seam` away, its queue included, while the queue
  // is still needed for the post. `callback` and `context` travel as plain pointers and must stay
  // valid until the callback has run.
  auto queue = seam.queue;
  queue->post([seam = std::move(seam), registration = registration != 0,
               options = std::move(options), held = std::move(held), callback, context] {
    passkey::start_on_main(seam, registration, options, held, callback, context);
  });
}
