/*
 * Keeps one token per account in the user's secret service, with a file in the application data
 * folder as the fallback. Loading, storing and deleting first turn the account id into a keychain
 * entry name and a file path, then use the Keychain passed in or the shared D-Bus one. Loading
 * prefers the keychain; storing writes the file only when the keychain fails. The D-Bus keychain
 * holds no connection between operations: each one opens a SecretBus, makes its calls through it
 * and closes it on leaving the scope. MemoryKeychain serves the same interface from memory and can
 * be switched to fail.
 */
#include "quilo_ruzorur/token_store.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "files.hpp"
#include "zavo_core/account_id.hpp"
#include "zavo_core/log.hpp"
#include "zavo_core/text.hpp"
#include "zavo_core/white_space.hpp"
#include "zavo_fs/private_dir.hpp"
#include "zavo_platform/session_bus.hpp"
#include "zavo_state/paths.hpp"

namespace QuiloRuzorur::settings {

namespace fs = std::filesystem;
using zavo_core::Result;
using zavo_core::error::Error;

namespace {

// How long a single call to the user's secret service may take.
constexpr std::chrono::milliseconds kCallTimeout{10'000};
constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
// The Secret Service uses this path for "no object": no prompt is needed, or an alias names no
// collection.
constexpr const char* kNoObject = "/";

// Drops one full reference. Replies, child values and lookup results come with one; a floating
// value fresh from g_variant_new or a builder belongs to the call it is passed to and must not go
// into a Variant.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A keychain failure; the text names what failed, never a secret.
zavo_core::ErrorChain keychain_error(const std::string& what, GError* error = nullptr) {
  std::string text = "keychain " + what;
  if (error != nullptr) {
    // The message is copied before the GError is freed. The function takes ownership of error, so
    // a caller must not touch it afterwards.
    text += ": " + std::string(error->message);
    g_error_free(error);
  }
  return Error::other(std::move(text));
}

// Searching and storing both build the service and account pair here, so an item stored for an
// account is the one a later search finds. The result is floating: the g_variant_new or builder
// call that receives it takes it over.
GVariant* attributes(std::string_view account_name) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  const std::string service(kKeychainService);
  // A string_view need not end in NUL, which the "s" format requires, hence the copy.
  const std::string account(account_name);
  g_variant_builder_add(&builder, "{ss}", "service", service.c_str());
  g_variant_builder_add(&builder, "{ss}", "account", account.c_str());
  return g_variant_builder_end(&builder);
}

std::vector<std::string> object_paths(GVariant* array) {
  std::vector<std::string> paths;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  // "&o" lends a pointer into the array, so nothing is freed here; emplace_back makes the copy
  // that outlives the reply.
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
  return paths;
}

// The user's secret service (the Secret Service D-Bus API) over a
// connection of our own to the session bus. Not GLib's shared session-bus
// connection: ours sees the bus address of the moment, and losing it never
// ends the process. Nothing here unlocks or prompts: a call that would need
// the user fails instead.
class SecretBus {
 public:
  static Result<SecretBus> open(int call_timeout_ms) {
    GError* error = nullptr;
    const auto address = zavo_platform::session_bus_address();
    if (!address) {
      return zavo_core::fail(Error::other("keychain unreachable: no session bus"));
    }
    // The message-bus flag makes GLib send the Hello call that a bus demands before it routes
    // anything else.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) return zavo_core::fail(keychain_error("unreachable", error));
    return SecretBus(connection, call_timeout_ms);
  }

  // Needed because open() hands the object out by value. The source is left with a null
  // connection_, which its destructor takes as nothing to close; otherwise it would shut the
  // connection its new owner is using.
  SecretBus(SecretBus&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)),
        call_timeout_ms_(other.call_timeout_ms_),
        session_(std::move(other.session_)) {}
  SecretBus& operator=(SecretBus&&) = delete;
  // The order matters: the session is closed while the connection still works, then the connection
  // is closed and its reference dropped. Errors are ignored, as a destructor has no one to report
  // them to. The Close call can itself wait up to the call timeout.
  ~SecretBus() {
    if (connection_ == nullptr) return;
    if (!session_.empty()) {
      (void)call(session_.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr, nullptr);
    }
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  // Sends one call and blocks for at most call_timeout_ms_. Floating parameters are consumed, so
  // callers build them in place. GLib turns a reply of another type than reply_type into an error,
  // which lets callers unpack by index without checking; a null reply_type accepts any reply. The
  // method name goes into the error text, as in "keychain SearchItems: ...".
  Result<Variant> call(const char* path, const char* interface, const char* method,
                       GVariant* parameters, const char* reply_type) const {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, kSecretsName, path, interface, method, parameters,
                                    reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, call_timeout_ms_, nullptr, &error);
    if (reply == nullptr) return zavo_core::fail(keychain_error(method, error));
    return Variant(reply);
  }

  // A session in which secrets travel as they are: the bus is the user's
  // own, reachable only by the user's processes.
  Result<std::string> session() {
    // Opened at most once per connection; later calls reuse the path.
    if (!session_.empty()) return session_;
    ZAVO_TRY(reply, call(kServicePath, kServiceInterface, "OpenSession",
                         g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)"));
    // The null skips the first reply value, the algorithm's output, which "plain" has no use for.
    // path points into reply, so it is copied into session_ while reply is still alive.
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "(v&o)", nullptr, &path);
    session_ = path;
    return session_;
  }

  // Item paths as the service sorts them; the secret of a locked item cannot be read without
  // unlocking it first.
  struct Found {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
  };
  // Needs no session, because only object paths travel and no secrets. In the reply, child 0 lists
  // the unlocked matches and child 1 the locked ones.
  Result<Found> search(std::string_view account_name) const {
    ZAVO_TRY(reply, call(kServicePath, kServiceInterface, "SearchItems",
                         g_variant_new("(@a{ss})", attributes(account_name)), "(aoao)"));
    Variant unlocked(g_variant_get_child_value(reply.get(), 0));
    Variant locked(g_variant_get_child_value(reply.get(), 1));
    return Found{object_paths(unlocked.get()), object_paths(locked.get())};
  }

 private:
  SecretBus(GDBusConnection* connection, int call_timeout_ms)
      : connection_(connection), call_timeout_ms_(call_timeout_ms) {}

  // Owned; null only in an object that has been moved from.
  GDBusConnection* connection_;
  int call_timeout_ms_;
  // Empty until session() has opened one, which also tells the destructor whether there is one to
  // close.
  std::string session_;
};

// CreateItem and Delete reply with a prompt path at the given index. "/" means the work is done;
// any other path means the service waits for the user and has not done it yet, so that counts as a
// failure. For example, ("/", "/org/freedesktop/secrets/prompt/p1") with index 1 fails.
Result<void> no_prompt(GVariant* reply, std::size_t index, const char* what) {
  Variant prompt(g_variant_get_child_value(reply, index));
  if (std::string_view(g_variant_get_string(prompt.get(), nullptr)) != kNoObject) {
    return zavo_core::fail(keychain_error(std::string(what) + " needs the user's confirmation"));
  }
  return {};
}

// The timeout is its only state, so operations share neither connection nor session.
class SecretServiceKeychain final : public Keychain {
 public:
  // GDBus takes the timeout as an int in which -1 stands for its own default. The clamp keeps the
  // value within 1 to G_MAXINT: 0 or -1 becomes 1, 10'000 stays as it is, and a count too large
  // for an int cannot wrap round.
  explicit SecretServiceKeychain(std::chrono::milliseconds call_timeout)
      : call_timeout_ms_(static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(call_timeout.count(), 1, G_MAXINT))) {}

  // An empty optional means that the service answered and has no such item; an error means that
  // the question stayed open. load_token relies on this difference. Of several unlocked matches
  // the first is used, and locked ones matter only when no match is unlocked.
  Result<std::optional<std::string>> find(std::string_view account_name) const override {
    ZAVO_TRY(bus, SecretBus::open(call_timeout_ms_));
    ZAVO_TRY(found, bus.search(account_name));
    if (found.unlocked.empty()) {
      if (!found.locked.empty()) return zavo_core::fail(keychain_error("item is locked"));
      return std::optional<std::string>();
    }
    ZAVO_TRY(session, bus.session());
    // Passing &items for "ao" in g_variant_new ends the builder and takes its content, so it needs
    // no end or clear call.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&items, "o", found.unlocked.front().c_str());
    ZAVO_TRY(reply, bus.call(kServicePath, kServiceInterface, "GetSecrets",
                             g_variant_new("(ao&o)", &items, session.c_str()), "(a{o(oayays)})"));
    // The reply maps item paths to secrets. The lookup gives null for an item the service left
    // out.
    Variant secrets(g_variant_get_child_value(reply.get(), 0));
    Variant secret(g_variant_lookup_value(secrets.get(), found.unlocked.front().c_str(),
                                          G_VARIANT_TYPE("(oayays)")));
    // An unlocked item that yields no secret was locked in between.
    if (!secret) return zavo_core::fail(keychain_error("item is locked"));
    // The fields of (oayays) are session, parameters, value and content type, so index 2 is the
    // secret itself.
    Variant bytes(g_variant_get_child_value(secret.get(), 2));
    gsize length = 0;
    // GLib may return null for an array of no elements; length is then 0 and the string comes out
    // empty.
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes.get(), &length, 1));
    std::string value(data != nullptr ? data : "", length);
    if (!zavo_core::text::is_utf8(value))
      return zavo_core::fail(keychain_error("secret is not text"));
    return std::optional<std::string>(std::move(value));
  }

  // Checks that the default collection exists and is unlocked before the secret is sent. An error
  // from here makes store_token write its file instead.
  Result<void> store(std::string_view account_name, std::string_view secret) const override {
    ZAVO_TRY(bus, SecretBus::open(call_timeout_ms_));
    ZAVO_TRY(alias, bus.call(kServicePath, kServiceInterface, "ReadAlias",
                             g_variant_new("(s)", "default"), "(o)"));
    const gchar* collection = nullptr;
    g_variant_get(alias.get(), "(&o)", &collection);
    if (std::string_view(collection) == kNoObject) {
      return zavo_core::fail(keychain_error("has no default collection"));
    }
    ZAVO_TRY(locked,
             bus.call(collection, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)"));
    // Get wraps the property in a variant, so it takes two steps to reach the boolean. The "(v)"
    // reply type says nothing about what is inside, hence the type check before the value is read.
    Variant locked_value(g_variant_get_child_value(locked.get(), 0));
    Variant locked_flag(g_variant_get_variant(locked_value.get()));
    // Storing into a locked collection would ask the user to unlock it.
    if (!g_variant_is_of_type(locked_flag.get(), G_VARIANT_TYPE_BOOLEAN) ||
        g_variant_get_boolean(locked_flag.get())) {
      return zavo_core::fail(keychain_error("collection is locked"));
    }
    ZAVO_TRY(session, bus.session());
    const std::string label = "Quilo Ruzorur (" + std::string(account_name) + ")";
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(label.c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          attributes(account_name));
    GVariant* no_parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    // The bytes are copied by count, so the secret needs no closing NUL.
    GVariant* value =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1);
    // "@ay" takes over the two floating arrays, and "@(oayays)" below takes over this struct, so
    // none of them is unreferenced here.
    GVariant* secret_struct =
        g_variant_new("(o@ay@ays)", session.c_str(), no_parameters, value, "text/plain");
    // TRUE asks the service to replace an item with the same attributes, so storing again for an
    // account does not pile up items. The reply holds the item path and then the prompt path,
    // hence index 1 below.
    ZAVO_TRY(created, bus.call(collection, "org.freedesktop.Secret.Collection", "CreateItem",
                               g_variant_new("(a{sv}@(oayays)b)", &properties, secret_struct, TRUE),
                               "(oo)"));
    return no_prompt(created.get(), 1, "storing");
  }

  // Any locked match stops the removal before the first deletion. No match at all is a success. An
  // error part-way returns at once, and the items already deleted stay deleted.
  Result<void> remove(std::string_view account_name) const override {
    ZAVO_TRY(bus, SecretBus::open(call_timeout_ms_));
    ZAVO_TRY(found, bus.search(account_name));
    if (!found.locked.empty()) return zavo_core::fail(keychain_error("item is locked"));
    for (const auto& item : found.unlocked) {
      ZAVO_TRY(deleted,
               bus.call(item.c_str(), "org.freedesktop.Secret.Item", "Delete", nullptr, "(o)"));
      ZAVO_TRY_VOID(no_prompt(deleted.get(), 0, "deleting"));
    }
    return {};
  }

 private:
  int call_timeout_ms_;
};

// stat follows links, so a link counts only if its target can be reached; any stat failure counts
// as nothing there.
bool something_at(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

}  // namespace

// Built on first use, which C++ guards against racing threads, and shared by all later callers.
const Keychain& secret_service_keychain() {
  static const SecretServiceKeychain keychain(kCallTimeout);
  return keychain;
}

std::unique_ptr<Keychain> make_secret_service_keychain(std::chrono::milliseconds call_timeout) {
  return std::make_unique<SecretServiceKeychain>(call_timeout);
}

// Items stay in place while the mode is Failing and can be found again once it is switched back.
void MemoryKeychain::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

// Failing yields an error and not an empty optional, the same distinction the D-Bus keychain
// makes.
Result<std::optional<std::string>> MemoryKeychain::find(std::string_view account_name) const {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::Failing) return zavo_core::fail(Error::other("keychain unreachable"));
  auto it = items_.find(account_name);
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> MemoryKeychain::store(std::string_view account_name, std::string_view secret) const {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::Failing) return zavo_core::fail(Error::other("keychain unreachable"));
  items_.insert_or_assign(std::string(account_name), std::string(secret));
  return {};
}

// Removing an absent item succeeds, as in the D-Bus keychain.
Result<void> MemoryKeychain::remove(std::string_view account_name) const {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::Failing) return zavo_core::fail(Error::other("keychain unreachable"));
  if (auto it = items_.find(account_name); it != items_.end()) items_.erase(it);
  return {};
}

// "primary" gets the bare name "api-token", while "work" becomes "api-token:work". A refused id
// returns its error before any name is built.
Result<std::string> keychain_account_name(std::string_view account_id) {
  ZAVO_TRY_VOID(zavo_core::check_account_id(account_id));
  if (account_id == "primary") return std::string("api-token");
  return "api-token:" + std::string(account_id);
}

// The id becomes part of a file name, so it is checked first. "primary" gives "token" and "work"
// gives "token-work" in the application data folder.
Result<fs::path> token_fallback_path(std::string_view account_id) {
  ZAVO_TRY_VOID(zavo_core::check_account_id(account_id));
  const std::string name = account_id == "primary" ? "token" : "token-" + std::string(account_id);
  return zavo_state::paths::app_data_dir() / name;
}

Result<std::optional<std::string>> load_token(std::string_view account_id) {
  return load_token(secret_service_keychain(), account_id);
}

Result<std::optional<std::string>> load_token(const Keychain& keychain,
                                              std::string_view account_id) {
  ZAVO_TRY(account_name, keychain_account_name(account_id));
  ZAVO_TRY(file, token_fallback_path(account_id));
  auto found = keychain.find(account_name);
  // A keychain hit wins even if a file exists as well. Both a miss and an error go on to the file.
  if (found && found->has_value()) return found;
  if (!something_at(file)) {
    // Without a file, a keychain that could not answer is no proof that the
    // account has no token: the caller must not treat it as unpaired.
    if (!found) return zavo_core::fail(std::move(found.error()).context("token lookup failed"));
    return std::optional<std::string>();
  }
  ZAVO_TRY(content, zavo_core::with_context(detail::read_whole_file(file), "reading token file"));
  if (!zavo_core::text::is_utf8(content)) {
    return zavo_core::fail(
        zavo_core::ErrorChain(Error::io(std::make_error_code(std::errc::illegal_byte_sequence)))
            .context("token file is not UTF-8 text"));
  }
  // Trimming lets a file that ends in a newline work: "abc\n" loads as "abc". Values from the
  // keychain are returned untrimmed.
  return std::optional<std::string>(zavo_core::text::trim_white_space(content));
}

Result<void> store_token(std::string_view account_id, std::string_view token) {
  return store_token(secret_service_keychain(), account_id, token);
}

Result<void> store_token(const Keychain& keychain, std::string_view account_id,
                         std::string_view token) {
  ZAVO_TRY(account_name, keychain_account_name(account_id));
  ZAVO_TRY(file, token_fallback_path(account_id));
  if (keychain.store(account_name, token)) return {};
  (void)zavo_fs::create_private_dirs(file.parent_path());
  // The result of creating the folder is ignored above because this write fails too if the folder
  // is missing, and its error is the one returned.
  ZAVO_TRY_VOID(detail::write_file_atomically(file, token));
  // Reached only once the file is in place. The path is logged, never the token.
  zavo_core::log::logger("QuiloRuzorur::settings")
      ->warn("keychain write failed; token stored in fallback file at {}",
             zavo_core::log::quoted(file.native()));
  return {};
}

void delete_token(std::string_view account_id) {
  delete_token(secret_service_keychain(), account_id);
}

void delete_token(const Keychain& keychain, std::string_view account_id) {
  // With a refused id neither store is touched. A failed keychain removal is ignored, so the file
  // is still deleted.
  auto account_name = keychain_account_name(account_id);
  auto file = token_fallback_path(account_id);
  if (!account_name || !file) return;
  (void)keychain.remove(*account_name);
  if (something_at(*file)) ::unlink(file->c_str());
}

}  // namespace QuiloRuzorur::settings
