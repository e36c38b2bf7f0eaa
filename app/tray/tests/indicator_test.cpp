// The tray on the real back end, under Xvfb: a private session bus with a
// StatusNotifierWatcher mocked by python3-dbusmock; the test reads the item
// and its menu over D-Bus and clicks a menu item the way a panel does.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/accounts.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/tray.hpp"
#include "quilo_shell/app.hpp"
#include "zavo_testing/eventually.hpp"
#include "zavo_testing/fake_quilo.hpp"
#include "zavo_testing/private_session_bus.hpp"

namespace QuiloRuzorur::tray {
namespace {

namespace fs = std::filesystem;

// One upper bound serves the bus start, the polled conditions and the account's shutdown; a single
// D-Bus call has its own limit of 30 s in call().
constexpr auto kPatience = std::chrono::seconds(120);

// A private session bus (dbus-run-session) with the mock watcher on it. Its
// last process reads a pipe from the test, so it ends with this object or
// with the test process. Points DBUS_SESSION_BUS_ADDRESS at the bus.
class WatcherBus {
 public:
  // The command ends in `&`, so the shell that runs it does not wait for the mock. The single
  // quotes keep a template path with spaces in one argument.
  explicit WatcherBus(const fs::path& folder)
      : bus_(std::string("/usr/bin/python3 -m dbusmock --template '") + WATCHER_TEMPLATE +
                 "' >/dev/null 2>&1 & ",
             {"org.kde.StatusNotifierWatcher"}, folder / "bus-address", std::nullopt,
             std::chrono::duration_cast<std::chrono::seconds>(kPatience)) {
    address_ = bus_.address();
    // GIO reads this variable when the process first asks for its session bus and then keeps that
    // shared connection, so a WatcherBus has to exist before the tray is created. With an empty
    // address the environment stays untouched and started() is false.
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~WatcherBus() {
    // call() opens the connection on first use, so it may still be null here. The destructor body
    // runs before the members are destroyed, so the connection closes while bus_ still exists.
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  // A copy would close and unref the same connection a second time.
  WatcherBus(const WatcherBus&) = delete;
  WatcherBus& operator=(const WatcherBus&) = delete;

  [[nodiscard]] bool started() const { return !address_.empty(); }

  // A method call on the bus from the test's own connection; null on error.
  GVariant* call(const std::string& name, const std::string& path, const char* interface,
                 const char* method, GVariant* arguments) {
    // Opened once and kept for later calls. A connection of its own, not the shared one of
    // g_bus_get_sync, makes the test a separate peer on the bus, as a panel is. The
    // MESSAGE_BUS_CONNECTION flag makes GIO say Hello to the bus, which has to happen before other
    // calls are routed.
    if (connection_ == nullptr) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    if (connection_ == nullptr) return nullptr;
    // The call takes over a floating `arguments`, so callers pass a fresh g_variant_new() and do
    // not free it. The reply belongs to the caller, who must unref it. No reply type is given, so
    // callers unpack by the signature they expect.
    return g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface, method,
                                       arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr,
                                       nullptr);
  }

  // The object paths that items registered with the watcher.
  std::vector<std::string> registered_items() {
    std::vector<std::string> paths;
    // The mock records the calls it receives, so a registration made before the test starts
    // looking is still found. Each record is a time stamp and the argument list, hence a(tav).
    GVariant* reply =
        call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock",
             "GetMethodCalls", g_variant_new("(s)", "RegisterStatusNotifierItem"));
    if (reply == nullptr) return paths;
    GVariantIter* entries = nullptr;
    g_variant_get(reply, "(a(tav))", &entries);
    guint64 stamp = 0;
    GVariantIter* args = nullptr;
    // g_variant_iter_loop frees `args` of the previous round itself; leaving this loop early would
    // leak it. `first` comes from g_variant_iter_next instead and needs its own unref. A record
    // without arguments is skipped.
    while (g_variant_iter_loop(entries, "(tav)", &stamp, &args)) {
      GVariant* first = nullptr;
      if (g_variant_iter_next(args, "v", &first)) {
        // The test uses this argument as an object path only; the bus name to call comes from
        // elsewhere.
        paths.emplace_back(g_variant_get_string(first, nullptr));
        g_variant_unref(first);
      }
    }
    g_variant_iter_free(entries);
    g_variant_unref(reply);
    return paths;
  }

 private:
  zavo_testing::PrivateSessionBus bus_;
  std::string address_;
  // Owned; null until the first call() and after a failed attempt to connect, which the next
  // call() repeats.
  GDBusConnection* connection_ = nullptr;
};

// One entry of a dbusmenu layout.
struct LayoutItem {
  // In dbusmenu 0 is the root of the menu, so no entry has it and the default can stand for "not
  // found".
  std::int32_t id = 0;
  std::string type;   // "separator" or ""
  std::string label;  // as the menu protocol carries it
  // Stays -1 when the layout sends no toggle state; 0 is unmarked, 1 is marked.
  std::int32_t toggle_state = -1;
};

class IndicatorTest : public ::testing::Test {
 protected:
  IndicatorTest() {
    // mkdtemp replaces the X's in place, so this has to be a writable array. A constructor cannot
    // use the ASSERT macros, which return a value, hence ADD_FAILURE.
    char pattern[] = "/tmp/quilo-tray-indicator-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
    runtime_ = std::make_shared<context::PoolRuntime>();
    context::install_runtime(runtime_);
    quilo_ = zavo_testing::quilo::FakeQuilo::start().value();
  }
  ~IndicatorTest() override {
    // The runtime shuts down first, while the server its tasks may talk to still runs and the
    // folder still exists. Only then are the server stopped and the files removed.
    runtime_->shut_down();
    context::install_runtime(nullptr);
    quilo_->stop();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // The item's string property `name`.
  std::string property(WatcherBus& bus, const std::string& service, const std::string& path,
                       const char* name) {
    GVariant* reply = bus.call(service, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    // The texts in angle brackets can never equal an expected title, so a failed read shows up in
    // the failure message instead of crashing.
    if (reply == nullptr) return "<no reply>";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // "Title" is a string and "Menu" an object path; g_variant_get_string reads both but must not
    // be called on other types.
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : "<not a string>";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  std::vector<LayoutItem> layout(WatcherBus& bus, const std::string& service,
                                 const std::string& menu_path) {
    std::vector<LayoutItem> items;
    // The `^as` format wants a null-terminated array; this one is an empty list, which asks for
    // all properties.
    const gchar* none[] = {nullptr};
    // Parent 0 is the root and depth -1 the whole tree. The reply is (u(ia{sv}av)): a revision,
    // then the root node, whose third field holds the children.
    GVariant* reply = bus.call(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii^as)", 0, -1, none));
    if (reply == nullptr) return items;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    const gsize count = g_variant_n_children(children);
    for (gsize i = 0; i < count; ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      // Each child travels inside a variant and must be unboxed before its fields can be read.
      GVariant* child = g_variant_get_variant(boxed);
      LayoutItem item;
      GVariant* properties = nullptr;
      GVariant* grandchildren = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &item.id, &properties, &grandchildren);
      const gchar* text = nullptr;
      // "&s" lends a pointer into `properties`, so the text is copied into the item before the
      // unref below. A missing key leaves the item's default.
      if (g_variant_lookup(properties, "type", "&s", &text)) item.type = text;
      if (g_variant_lookup(properties, "label", "&s", &text)) item.label = text;
      g_variant_lookup(properties, "toggle-state", "i", &item.toggle_state);
      items.push_back(std::move(item));
      g_variant_unref(properties);
      g_variant_unref(grandchildren);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return items;
  }

  fs::path home_;
  std::shared_ptr<context::PoolRuntime> runtime_;
  std::unique_ptr<zavo_testing::quilo::FakeQuilo> quilo_;
};

TEST_F(IndicatorTest, RegistersItsItemAndPausesFromTheMenu) {
  WatcherBus bus(home_);
  ASSERT_TRUE(bus.started());

  settings::Settings settings;
  for (const auto& [id, label] : {std::pair<std::string, std::string>{"primary", "Büro"},
                                  std::pair<std::string, std::string>{"b2", "Mein_Konto"}}) {
    settings::AccountSettings account;
    account.id = id;
    account.label = label;
    account.api_base_url = quilo_->base_url();
    account.sync_root = home_ / ("root-" + id);
    account.mappings.clear();
    settings.accounts.push_back(account);
  }
  settings.active_account = "b2";
  auto context = std::make_shared<context::AppContext>(settings);
  // Only "b2" is opened, so `engine` below is that account's; "primary" exists in the settings
  // alone.
  auto opened = context::open_account(*context, settings.accounts[1], quilo_->token());
  ASSERT_TRUE(opened) << opened.error().full_text();
  context->activate(*opened);
  const auto engine = opened->engine;

  Links links;
  // Every account gets a token, so "primary" has a menu item too although it was never opened.
  links.load_token = [](std::string_view) -> zavo_core::Result<std::optional<std::string>> {
    return std::optional<std::string>("token");
  };
  // Writes only the setting; the menu has to pick the change up through the tray's refresh.
  links.switch_active_account = [](context::AppContext& target,
                                   const std::string& id) -> tl::expected<void, std::string> {
    target.settings.with([&](settings::Settings& s) { s.active_account = id; });
    return {};
  };
  auto generated = generate_context(BuiltInAssets{}, OriginPolicy::Development);
  ASSERT_TRUE(generated);
  generated->configuration.app.windows.clear();
  shell::AppBuilder builder;
  builder.manage(context)
      .manage(std::make_shared<TrayState>(std::move(links)))
      .web_data_folder(home_ / "webkit")
      .setup([](const shell::AppHandle& app) { return create_tray(app); });
  auto app = std::move(builder).build(std::move(*generated));
  ASSERT_TRUE(app) << app.error().full_text();
  const shell::AppHandle handle = app->handle();

  std::string failure;
  std::vector<LayoutItem> menu;
  std::vector<LayoutItem> after_account_click;
  std::vector<LayoutItem> after_switch;
  std::string title_after_pause;
  // app->run() keeps the main thread busy with the loop that answers these D-Bus calls, so the
  // clicks need a thread of their own. It fills the locals above by reference, and the test reads
  // them only after join().
  std::thread panel([&] {
    // Ends the main loop as well, otherwise run() would wait on after a failed step. Each use
    // returns from the thread at once, so the first failure is the one kept.
    auto fail = [&](std::string text) {
      failure = std::move(text);
      handle.exit(1);
    };
    std::string path;
    if (!zavo_testing::eventually(kPatience, [&] {
          const auto items = bus.registered_items();
          if (!items.empty()) path = items.front();
          return !path.empty();
        })) {
      return fail("no item registered with the watcher");
    }
    // The item lives on this process's own session connection.
    GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // g_bus_get_sync hands out the process's shared connection, so its unique name addresses the
    // item's owner. The unref drops only this reference.
    const std::string service = g_dbus_connection_get_unique_name(own);
    g_object_unref(own);

    const std::string title = property(bus, service, path, "Title");
    if (title != "Quilo Ruzorur") return fail("Title is " + title);
    const std::string menu_path = property(bus, service, path, "Menu");
    menu = layout(bus, service, menu_path);
    // True means that the event call was answered, not that its effect is visible yet; the steps
    // that expect a change therefore poll for it.
    auto click = [&](std::int32_t id) {
      GVariant* clicked =
          bus.call(service, menu_path, "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U));
      if (clicked != nullptr) g_variant_unref(clicked);
      return clicked != nullptr;
    };
    LayoutItem pause;
    for (const auto& item : menu) {
      if (item.label == "Sync pausieren") pause = item;
    }
    // Also guards the fixed indexes below: menu[0] is "primary" and menu[1] is "b2", in settings
    // order.
    if (menu.size() < 2) return fail("no account items in the layout");
    if (pause.id == 0 || menu.empty()) return fail("no pause item in the layout");
    // A click on the active account's item switches to it again: nothing
    // changes, so the mark stays although the click toggled the item.
    if (!click(menu[1].id)) return fail("the account click was not delivered");
    after_account_click = layout(bus, service, menu_path);
    // A click on the other account switches to it; the rebuilt menu that
    // the refresh sets carries the new mark.
    if (!click(menu[0].id)) return fail("the account click was not delivered");
    if (!zavo_testing::eventually(kPatience, [&] {
          after_switch = layout(bus, service, menu_path);
          // layout() returns an empty list on a failed call, so the size is compared before the
          // first item is read.
          return after_switch.size() == menu.size() && after_switch[0].toggle_state == 1;
        })) {
      return fail("the switch did not rebuild the menu");
    }
    // Looked up again because the rebuilt menu may have given its items new ids.
    for (const auto& item : after_switch) {
      if (item.label == "Sync pausieren") pause = item;
    }
    if (!click(pause.id)) return fail("the click was not delivered");
    if (!zavo_testing::eventually(kPatience, [&] {
          title_after_pause = property(bus, service, path, "Title");
          // Both are awaited, since the title follows the engine only at a later refresh. The
          // engine is that of "b2", although the active account is now "primary".
          return engine.status().paused && title_after_pause != "Quilo Ruzorur";
        })) {
      return fail("not paused; Title " + title_after_pause);
    }
    handle.exit(0);
  });
  const auto code = app->run();
  // Comes before the assertions: an ASSERT that returned with the thread still joinable would
  // terminate the program.
  panel.join();
  ASSERT_TRUE(code) << code.error().full_text();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(*code, 0);

  std::vector<std::string> labels;
  for (const auto& item : menu) labels.push_back(item.type == "separator" ? "-" : item.label);
  // The underscore of "Mein_Konto" arrives doubled, because a single one marks a mnemonic in the
  // menu protocol. The literal is split before "ffnen" since the hex escape \xB6 would otherwise
  // swallow the two letters f.
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Büro", "Mein__Konto", "-", "Einstellungen\xE2\x80\xA6",
                                      "Sync-Ordner \xC3\xB6"
                                      "ffnen",
                                      "Sync pausieren", "Sync fortsetzen", "-", "Beenden"}));
  ASSERT_GE(menu.size(), 2U);
  EXPECT_EQ(menu[0].toggle_state, 0);
  EXPECT_EQ(menu[1].toggle_state, 1);
  // Sizes are asserted first, so the indexes below stay in range even when a layout came back
  // empty.
  ASSERT_EQ(after_account_click.size(), menu.size());
  EXPECT_EQ(after_account_click[0].toggle_state, 0);
  EXPECT_EQ(after_account_click[1].toggle_state, 1);
  ASSERT_EQ(after_switch.size(), menu.size());
  EXPECT_EQ(after_switch[1].toggle_state, 0);
  EXPECT_EQ(after_switch[1].label, "Mein__Konto");
  EXPECT_EQ(title_after_pause, "Quilo Ruzorur \xE2\x80\x94 Sync pausiert");

  (void)opened->shut_down(kPatience);
}

}  // namespace
}  // namespace QuiloRuzorur::tray
