// The static scripts that give pages the shell's global scripting object and
// the plugins' interfaces on it. Every plugin script leaves the page alone
// when the global object is missing.
#include "quilo_app_config/generated_context.hpp"

namespace QuiloRuzorur {

namespace {

// Defines window.__QUILO__ once; a second run returns at its first statement. The internals object
// is read when the script runs, so it has to exist by then: invoke rejects its promise otherwise,
// even if the object appears later. plugin builds the command key, so "core:event" and "listen"
// become "plugin:core:event|listen", the form shell_operation_key gives the grant table. listen
// resolves to a function that removes the listener. The property cannot be replaced, but its
// object stays extensible, which the plugin scripts rely on to add their members.
constexpr std::string_view kCoreScript = R"js((function () {
  if (window.__QUILO__) return;
  var internals = window.__QUILO_INTERNALS__;
  function invoke(cmd, args) {
    if (!internals || typeof internals.invoke !== "function") {
      return Promise.reject("the shell bridge is not available");
    }
    return internals.invoke(cmd, args === undefined ? {} : args);
  }
  function transformCallback(callback, once) {
    return internals.transformCallback(callback, once === true);
  }
  function plugin(ns, operation, args) {
    return invoke("plugin:" + ns + "|" + operation, args);
  }
  var event = {
    listen: function (name, handler) {
      var id = transformCallback(function (message) { handler(message); }, false);
      return plugin("core:event", "listen", { event: name, handler: id }).then(function (eventId) {
        return function () {
          return plugin("core:event", "unlisten", { event: name, eventId: eventId });
        };
      });
    },
    once: function (name, handler) {
      var stop = null;
      return event.listen(name, function (message) {
        if (stop) stop();
        handler(message);
      }).then(function (unlisten) { stop = unlisten; return unlisten; });
    },
    emit: function (name, payload) {
      return plugin("core:event", "emit", { event: name, payload: payload });
    },
    emitTo: function (target, name, payload) {
      return plugin("core:event", "emit_to", { target: target, event: name, payload: payload });
    }
  };
  var window_ = {
    show: function (label) { return plugin("core:window", "show", { label: label }); },
    hide: function (label) { return plugin("core:window", "hide", { label: label }); },
    close: function (label) { return plugin("core:window", "close", { label: label }); }
  };
  Object.defineProperty(window, "__QUILO__", {
    value: { core: { invoke: invoke, transformCallback: transformCallback, plugin: plugin },
             event: event, window: window_ },
    writable: false, configurable: false, enumerable: false
  });
})();
)js";

// Adds a member to the object the core script made. Neither capability in permissions.cpp names an
// autostart permission, so the grant table has no entry for these keys.
constexpr std::string_view kAutostartScript = R"js((function () {
  var q = window.__QUILO__;
  if (!q) return;
  q.autostart = {
    enable: function () { return q.core.plugin("autostart", "enable"); },
    disable: function () { return q.core.plugin("autostart", "disable"); },
    isEnabled: function () { return q.core.plugin("autostart", "is_enabled"); }
  };
})();
)js";

// readText and clear pass no arguments; the core script's invoke sends an empty object in their
// place.
constexpr std::string_view kClipboardScript = R"js((function () {
  var q = window.__QUILO__;
  if (!q) return;
  q.clipboard = {
    writeText: function (text) { return q.core.plugin("clipboard", "write_text", { text: text }); },
    readText: function () { return q.core.plugin("clipboard", "read_text"); },
    clear: function () { return q.core.plugin("clipboard", "clear"); }
  };
})();
)js";

// Missing options are sent as an empty object, so the key is present in every call. message
// converts its text, so message(42) sends "42".
constexpr std::string_view kDialogScript = R"js((function () {
  var q = window.__QUILO__;
  if (!q) return;
  q.dialog = {
    open: function (options) { return q.core.plugin("dialog", "open", { options: options || {} }); },
    save: function (options) { return q.core.plugin("dialog", "save", { options: options || {} }); },
    message: function (text, options) {
      return q.core.plugin("dialog", "message", { message: String(text), options: options || {} });
    }
  };
})();
)js";

// A bare string is shorthand for a title: sendNotification("Done") sends { options: { title:
// "Done" } }. An object is passed on unchanged.
constexpr std::string_view kNotificationScript = R"js((function () {
  var q = window.__QUILO__;
  if (!q) return;
  q.notification = {
    isPermissionGranted: function () {
      return q.core.plugin("notification", "is_permission_granted");
    },
    requestPermission: function () { return q.core.plugin("notification", "request_permission"); },
    sendNotification: function (options) {
      if (typeof options === "string") options = { title: options };
      return q.core.plugin("notification", "notify", { options: options });
    }
  };
})();
)js";

// String() turns a URL object into its text before the call. Of the two capabilities, only the one
// for the settings window grants these operations.
constexpr std::string_view kOpenerScript = R"js((function () {
  var q = window.__QUILO__;
  if (!q) return;
  q.opener = {
    openUrl: function (url) { return q.core.plugin("opener", "open_url", { url: String(url) }); },
    revealItemInDir: function (path) {
      return q.core.plugin("opener", "reveal_item_in_dir", { path: String(path) });
    }
  };
})();
)js";

// The target travels under the key "path". The settings capability admits this operation by naming
// process:allow-open.
constexpr std::string_view kProcessScript = R"js((function () {
  var q = window.__QUILO__;
  if (!q) return;
  q.process = {
    open: function (target) { return q.core.plugin("process", "open", { path: String(target) }); }
  };
})();
)js";

// downloadAndInstall is a single operation; the namespace's separate download and install
// operations have no method here.
constexpr std::string_view kUpdaterScript = R"js((function () {
  var q = window.__QUILO__;
  if (!q) return;
  q.updater = {
    check: function () { return q.core.plugin("updater", "check"); },
    downloadAndInstall: function () { return q.core.plugin("updater", "download_and_install"); }
  };
})();
)js";

}  // namespace

GlobalScriptList global_scripts() {
  // The core script comes first, since a plugin script that ran before it would find no
  // window.__QUILO__ and add nothing. The plugin scripts set separate members and do not depend on
  // one another.
  return {kCoreScript,         kAutostartScript, kClipboardScript, kDialogScript,
          kNotificationScript, kOpenerScript,    kProcessScript,   kUpdaterScript};
}

}  // namespace QuiloRuzorur
