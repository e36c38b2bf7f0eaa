// The bridge script: installed in the web windows `main` and `login` as a
// document-start script of the main frame, so it runs before the page's own
// scripts on every load. It is the service's web application's whole view of
// the desktop. The build embeds this file (without this leading comment) as a
// template; `init_script` fills its six slots in the order they appear: the
// passkey entries (code), the platform and the version (JSON string
// literals), the development flag (`true` or `false`), then the platform
// twice more.
//
// Everything lives inside one function so that only the three globals it
// sets are visible to the page. Nothing here may throw into the page.
(function () {
  'use strict';

  // Reaches a native command: the shell's internal entry point first (every
  // page has it), then its public API object, else a rejection.
  function inv(command, args) {
    var payload = args === undefined || args === null ? {} : args;
    try {
      var internals = window.__QUILO_INTERNALS__;
      if (internals && typeof internals.invoke === 'function') {
        return Promise.resolve(internals.invoke(command, payload));
      }
      var api = window.__QUILO__;
      if (api && api.core && typeof api.core.invoke === 'function') {
        return Promise.resolve(api.core.invoke(command, payload));
      }
    } catch (e) {
      return Promise.reject(e);
    }
    return Promise.reject(new Error('NativeQuilo: IPC unavailable'));
  }

  window.NativeQuiloDesktop = {
    isDesktopApp: function () { return true; },
    getEnv: function () { return inv('bridge_get_env'); },
    saveDomain: function (domain) { return inv('bridge_save_domain', { domain: domain }); },
    getDomain: function () { return inv('bridge_get_domain'); },
    clearDomain: function () { return inv('bridge_clear_domain'); },
    showNotification: function (options) {
      var o = options || {};
      return inv('bridge_show_notification',
                 { title: o.title || '', body: o.body || '', url: o.url || null });
    },
    setBadge: function (count) { return inv('bridge_set_badge', { count: count | 0 }); },
    navigateTo: function (url) { return inv('bridge_navigate_to', { url: url }); },
    getNotificationPermission: function () { return inv('bridge_notification_permission'); },
    requestNotificationPermission: function () {
      return inv('bridge_request_notification_permission');
    },
    share: function (options) {
      var o = options || {};
      return inv('bridge_share', { url: o.url || null, text: o.text || null, title: o.title || null });
    },
    pickImage: function (options) {
      var o = options || {};
      return inv('bridge_pick_image', { source: o.source || null });
    },
    openExternal: function (url) { return inv('bridge_open_external', { url: url }); }
  };

  window.NativeQuiloApp = {
    isNativeApp: function () { return true; },
    isDesktopApp: function () { return true; },
    isMobileApp: function () { return false; },
    scanQR: function () {
      return Promise.resolve({ success: false, error: 'Not supported on desktop' });
    },
    pickImage: function (options) { return window.NativeQuiloDesktop.pickImage(options); },
    share: function (options) { return window.NativeQuiloDesktop.share(options); }@PASSKEY_ENTRIES@
  };

  // The heal is asked at most once per page load: the first time the root
  // element says the web application shows its sign-in screen.
  var healAsked = false;
  function maybeHeal() {
    try {
      var root = document.documentElement;
      if (healAsked || !root || root.getAttribute('data-quilo-screen') !== 'login') return;
      healAsked = true;
      inv('web_session_heal').then(null, function () {});
    } catch (e) {
      // never into the page
    }
  }
  function armHeal() {
    try {
      new MutationObserver(maybeHeal).observe(document.documentElement,
                                              { attributes: true, attributeFilter: ['data-quilo-screen'] });
    } catch (e) {
      // an observer that cannot be set up only costs the later trigger
    }
    maybeHeal();
  }

  var cfg = {
    isNativeApp: true,
    isDesktopApp: true,
    isMobileApp: false,
    platform: @PLATFORM@,
    version: @VERSION@,
    isDev: @IS_DEV@
  };

  function apply() {
    try {
      var root = document.documentElement;
      if (!root) return;
      root.setAttribute('data-native-app', 'desktop');
      root.setAttribute('data-platform', @PLATFORM@);
      if (document.head && !document.getElementById('native-app-config')) {
        var element = document.createElement('script');
        element.id = 'native-app-config';
        element.type = 'application/json';
        element.textContent = JSON.stringify(cfg);
        document.head.appendChild(element);
      }
    } catch (e) {
      // never into the page
    }
  }

  // Self-provisioning: asks whether this site should hand the device a sync
  // token; the native side reads the site from the calling view, never from
  // here. The page then mints the token from its own signed-in session.
  var provisionStarted = false;
  function provisionSync() {
    if (provisionStarted) return;
    provisionStarted = true;
    inv('sync_provisioning_request')
      .then(function (request) {
        if (!request || !request.needed) return undefined;
        var meta = document.querySelector('meta[name="csrf-token"]');
        var csrf = meta ? meta.getAttribute('content') : '';
        if (!csrf) return undefined;
        return fetch('/api/v2/devices/sync-token', {
          method: 'POST',
          credentials: 'same-origin',
          headers: {
            'Content-Type': 'application/json',
            'Accept': 'application/json',
            'X-CSRF-TOKEN': csrf
          },
          body: JSON.stringify({
            device_os: request.device_os,
            device_hostname: request.device_hostname,
            app_version: request.app_version
          })
        }).then(function (response) {
          if (!response.ok) return undefined;
          return response.json().then(function (body) {
            var d = (body && body.data) || {};
            if (!d.token || !d.device) return undefined;
            var scopes = d.device.scopes === undefined ? null : d.device.scopes;
            return inv('provision_from_session',
                       { token: d.token, deviceId: d.device.id, scopes: scopes })
              .then(function () { console.log('[Quilo Desktop] sync provisioned from session'); });
          });
        });
      })
      .then(null, function (error) {
        console.debug('[Quilo Desktop] sync provisioning skipped', error);
      });
  }

  function whenRootExists(run) {
    if (document.documentElement) {
      run();
    } else {
      document.addEventListener('DOMContentLoaded', run, { once: true });
    }
  }

  whenRootExists(armHeal);

  window.__nativeQuiloConfig = cfg;
  whenRootExists(apply);
  // At document start the root element exists before the head does, so the
  // configuration element can only be added once the page is parsed.
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', apply, { once: true });
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', provisionSync, { once: true });
  } else {
    provisionSync();
  }

  // Pages that replace or reset their root element get the markers back.
  try {
    new MutationObserver(function () {
      var root = document.documentElement;
      if (root && !root.hasAttribute('data-native-app')) apply();
    }).observe(document, { childList: true, subtree: true });
  } catch (e) {
    // the markers then stay as the page leaves them
  }

  console.log('[Quilo Desktop] native bridge ready (' + @PLATFORM@ + ')');
})();
