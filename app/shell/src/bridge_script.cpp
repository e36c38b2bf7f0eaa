#include "bridge_script.hpp"

#include <string_view>

namespace QuiloRuzorur::shell::detail {
namespace {

// Runs at document start in the main world of the top frame only, before any
// script of the page. It defines `window.__QUILO_INTERNALS__`, through which
// the page invokes commands and receives app events.
//
// Sub-frames see the same message channel but not this script, and WebKit
// does not say which frame sent a message; so every call carries the view's
// secret, which only this script knows. The secret sits in a closure that no
// exposed function's source text contains, and the message is built from
// references captured before the page could replace them.
constexpr std::string_view kTemplate = R"js((function () {
  'use strict';
  var channel = window.webkit.messageHandlers.@CHANNEL@;
  var post = channel.postMessage;
  var apply = Reflect.apply;
  var then = Promise.prototype.then;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var callbacks = new Map();
  var mapGet = Map.prototype.get;
  var mapSet = Map.prototype.set;
  var mapDelete = Map.prototype.delete;
  var nextCallback = 1;
  var key = '@SECRET@';

  function send(command, argsText) {
    return apply(post, channel, [{ s: key, c: command, a: argsText }]);
  }

  function invoke(command, args) {
    var argsText;
    try {
      argsText = stringify(args === undefined ? {} : args);
    } catch (e) {
      return PromiseCtor.reject(String(e));
    }
    return new PromiseCtor(function (resolve, reject) {
      apply(then, send(String(command), argsText), [function (text) {
        var reply;
        try { reply = parse(text); } catch (e) { reject(String(e)); return; }
        if (reply && 'err' in reply) reject(reply.err); else resolve(reply.ok);
      }, function (error) {
        reject(error && error.message ? error.message : String(error));
      }]);
    });
  }

  function transformCallback(callback, once) {
    var id = nextCallback++;
    apply(mapSet, callbacks, [id, { fn: callback, once: !!once }]);
    return id;
  }

  function runCallback(id, payload) {
    var entry = apply(mapGet, callbacks, [id]);
    if (!entry) return;
    if (entry.once) apply(mapDelete, callbacks, [id]);
    if (typeof entry.fn === 'function') entry.fn(payload);
  }

  function unregisterCallback(id) {
    apply(mapDelete, callbacks, [id]);
  }

  Object.defineProperty(window, '__QUILO_INTERNALS__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)js";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view secret) {
  std::string script(kTemplate);
  replace_all(script, "@CHANNEL@", kMessageChannel);
  replace_all(script, "@SECRET@", secret);
  return script;
}

}  // namespace QuiloRuzorur::shell::detail
