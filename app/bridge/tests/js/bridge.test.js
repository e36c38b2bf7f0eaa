// The bridge script and the version check, run as the web windows run them:
// the exact texts the program builds (dumped by quilo_bridge_dump_scripts),
// in jsdom, with the shell's entry points and `fetch` stubbed.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { JSDOM, VirtualConsole } = require('jsdom');

const scripts = JSON.parse(execFileSync(process.env.QUILO_BRIDGE_DUMP, { encoding: 'utf8' }));
const PAGE = 'https://app.quilo.example/files';

// Lets every pending promise, observer and zero timer of the page run.
async function settle() {
  for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

const plain = (value) => JSON.parse(JSON.stringify(value));

// One page load with the bridge script as the first script of the head, as a
// document-start script runs: before the rest of the page is parsed.
//   invoke(command, args): the shell's answer (a value or a promise); when
//     `internals` is false the page has no internal entry point.
//   core: a second invoke function, installed as window.__QUILO__.core.invoke.
//   fetch(url, init): the page's fetch.
function load({
  head = '',
  rootAttributes = '',
  body = '',
  script = scripts.release,
  invoke = () => Promise.resolve(null),
  internals = true,
  core = null,
  fetch = () => Promise.reject(new Error('no fetch expected')),
} = {}) {
  const calls = [];
  const coreCalls = [];
  const fetches = [];
  const consoleLines = [];
  const errors = [];
  let before = [];
  const virtualConsole = new VirtualConsole();
  for (const level of ['log', 'debug', 'info', 'warn', 'error']) {
    virtualConsole.on(level, (...args) => consoleLines.push([level, ...args]));
  }
  virtualConsole.on('jsdomError', (error) => errors.push(error.message));
  assert.ok(!script.includes('</script'));
  const html = `<!doctype html><html${rootAttributes}><head><script>${script}</script>${head}</head>` +
    `<body>${body}</body></html>`;
  const dom = new JSDOM(html, {
    url: PAGE,
    runScripts: 'dangerously',
    virtualConsole,
    beforeParse(window) {
      if (internals) {
        window.__QUILO_INTERNALS__ = {
          invoke(command, args) {
            calls.push([command, plain(args)]);
            return invoke(command, args);
          },
        };
      }
      if (core) {
        window.__QUILO__ = {
          core: {
            invoke(command, args) {
              coreCalls.push([command, plain(args)]);
              return core(command, args);
            },
          },
        };
      }
      window.fetch = (url, init) => {
        fetches.push([url, init]);
        return fetch(url, init);
      };
      before = Object.getOwnPropertyNames(window);
    },
  });
  return { window: dom.window, calls, coreCalls, fetches, consoleLines, errors, before, dom };
}

const commandsOf = (page) => page.calls.map(([command]) => command);

test('sets exactly three globals and leaks none of its own names', async () => {
  const page = load();
  await settle();
  const added = Object.getOwnPropertyNames(page.window).filter((name) => !page.before.includes(name));
  assert.deepEqual(added.sort(), ['NativeQuiloApp', 'NativeQuiloDesktop', '__nativeQuiloConfig']);
  for (const name of ['inv', 'provisionSync', 'healAsked', 'maybeHeal', 'armHeal', 'cfg', 'apply']) {
    assert.equal(name in page.window, false, name);
  }
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.consoleLines.filter(([level]) => level === 'log'),
                   [['log', '[Quilo Desktop] native bridge ready (macos)']]);
});

test('publishes the configuration in its member order, on the root and in one head element', async () => {
  for (const [script, isDev] of [[scripts.release, false], [scripts.development, true]]) {
    const page = load({ script });
    await settle();
    const cfg = page.window.__nativeQuiloConfig;
    const expected = { isNativeApp: true, isDesktopApp: true, isMobileApp: false, platform: 'macos',
                       version: '0.3.0', isDev };
    assert.deepEqual(Object.keys(cfg), Object.keys(expected));
    assert.deepEqual(plain(cfg), expected);
    const root = page.window.document.documentElement;
    assert.equal(root.getAttribute('data-native-app'), 'desktop');
    assert.equal(root.getAttribute('data-platform'), 'macos');
    const elements = page.window.document.querySelectorAll('#native-app-config');
    assert.equal(elements.length, 1);
    assert.equal(elements[0].parentNode, page.window.document.head);
    assert.equal(elements[0].type, 'application/json');
    assert.equal(elements[0].textContent, JSON.stringify(expected));
  }
});

test('adds the configuration element once the head exists, as at document start', async () => {
  // A real document start: the root element exists, the head does not yet.
  const virtualConsole = new VirtualConsole();
  const dom = new JSDOM('<!doctype html><html><body></body></html>',
                        { url: PAGE, runScripts: 'outside-only', virtualConsole });
  const { document } = dom.window;
  document.head.remove();
  assert.equal(document.readyState, 'loading');
  dom.window.eval(scripts.release);
  assert.equal(document.documentElement.getAttribute('data-native-app'), 'desktop');
  assert.equal(document.getElementById('native-app-config'), null);
  document.documentElement.insertBefore(document.createElement('head'), document.body);
  await new Promise((resolve) => document.addEventListener('DOMContentLoaded', resolve));
  await settle();
  assert.equal(document.querySelectorAll('#native-app-config').length, 1);
  assert.equal(document.getElementById('native-app-config').parentNode, document.head);
});

test('puts the markers back on a root element that the page replaced', async () => {
  const page = load();
  await settle();
  const { document } = page.window;
  const fresh = document.createElement('html');
  fresh.appendChild(document.createElement('body'));
  document.replaceChild(fresh, document.documentElement);
  await settle();
  assert.equal(document.documentElement, fresh);
  assert.equal(fresh.getAttribute('data-native-app'), 'desktop');
  assert.equal(fresh.getAttribute('data-platform'), 'macos');
  // Without a head there is no place for the configuration element.
  assert.equal(document.getElementById('native-app-config'), null);

  // A root that only loses its marker gets it back on the next change.
  fresh.removeAttribute('data-native-app');
  fresh.lastChild.appendChild(document.createElement('p'));
  await settle();
  assert.equal(fresh.getAttribute('data-native-app'), 'desktop');
  assert.deepEqual(page.errors, []);
});

test('inv tries the internal entry point, then the public API, then rejects', async () => {
  const both = load({ invoke: () => 'internal', core: () => 'core' });
  assert.equal(await both.window.NativeQuiloDesktop.getEnv(), 'internal');
  assert.deepEqual(both.coreCalls, []);

  const coreOnly = load({ internals: false, core: () => 'core' });
  assert.equal(await coreOnly.window.NativeQuiloDesktop.getEnv(), 'core');
  assert.deepEqual(coreOnly.coreCalls.find(([command]) => command === 'bridge_get_env'),
                   ['bridge_get_env', {}]);

  const none = load({ internals: false });
  await assert.rejects(none.window.NativeQuiloDesktop.getDomain(), (error) => {
    assert.equal(error.message, 'NativeQuilo: IPC unavailable');
    return true;
  });

  // A command's own error reaches the page as its text.
  const failing = load({ invoke: (command) => command === 'bridge_get_domain'
    ? Promise.reject('kaputt') : null });
  await assert.rejects(failing.window.NativeQuiloDesktop.getDomain(), (error) => error === 'kaputt');
});

test('the bridge methods send their commands with the documented arguments', async () => {
  const page = load({ invoke: () => true });
  await settle();
  page.calls.length = 0;
  const desktop = page.window.NativeQuiloDesktop;
  assert.equal(desktop.isDesktopApp(), true);
  const cases = [
    [() => desktop.setBadge(3.9), 'bridge_set_badge', { count: 3 }],
    [() => desktop.setBadge('7'), 'bridge_set_badge', { count: 7 }],
    [() => desktop.setBadge(), 'bridge_set_badge', { count: 0 }],
    [() => desktop.setBadge('sieben'), 'bridge_set_badge', { count: 0 }],
    [() => desktop.setBadge(4294967297), 'bridge_set_badge', { count: 1 }],
    [() => desktop.showNotification(), 'bridge_show_notification', { title: '', body: '', url: null }],
    [() => desktop.showNotification({ title: 'T', body: 'B', url: 'https://x.example/' }),
     'bridge_show_notification', { title: 'T', body: 'B', url: 'https://x.example/' }],
    [() => desktop.share({}), 'bridge_share', { url: null, text: null, title: null }],
    [() => desktop.pickImage(), 'bridge_pick_image', { source: null }],
    [() => desktop.saveDomain(), 'bridge_save_domain', {}],
    [() => desktop.saveDomain('quilo.example'), 'bridge_save_domain', { domain: 'quilo.example' }],
    [() => desktop.navigateTo(), 'bridge_navigate_to', {}],
    [() => desktop.openExternal('https://x.example/'), 'bridge_open_external', { url: 'https://x.example/' }],
    [() => desktop.getNotificationPermission(), 'bridge_notification_permission', {}],
    [() => desktop.requestNotificationPermission(), 'bridge_request_notification_permission', {}],
    [() => desktop.clearDomain(), 'bridge_clear_domain', {}],
    [() => page.window.NativeQuiloApp.share({ text: 'x' }), 'bridge_share', { url: null, text: 'x', title: null }],
    [() => page.window.NativeQuiloApp.passkeyGet({ a: 1 }), 'bridge_passkey_get', { options: '[object Object]' }],
    [() => page.window.NativeQuiloApp.passkeyCreate('{"x":1}'), 'bridge_passkey_create', { options: '{"x":1}' }],
  ];
  for (const [run, command, args] of cases) {
    await run();
    assert.deepEqual(page.calls.at(-1), [command, args], `${command} ${JSON.stringify(args)}`);
  }
  const app = page.window.NativeQuiloApp;
  assert.deepEqual([app.isNativeApp(), app.isDesktopApp(), app.isMobileApp()], [true, true, false]);
  const calls = page.calls.length;
  assert.deepEqual(plain(await app.scanQR()), { success: false, error: 'Not supported on desktop' });
  assert.equal(page.calls.length, calls);
});

test('a failed passkey ceremony resolves to the failure object', async () => {
  const rejecting = load({ invoke: (command) => command.startsWith('bridge_passkey')
    ? Promise.reject('Der Vorgang wurde abgebrochen') : null });
  assert.deepEqual(plain(await rejecting.window.NativeQuiloApp.passkeyCreate('{}')),
                   { success: false, error: 'failed', message: 'Der Vorgang wurde abgebrochen' });
  const unreachable = load({ internals: false });
  assert.deepEqual(plain(await unreachable.window.NativeQuiloApp.passkeyGet('{}')),
                   { success: false, error: 'failed', message: 'Error: NativeQuilo: IPC unavailable' });
});

// ---- self-provisioning ------------------------------------------------------

const CSRF = '<meta name="csrf-token" content="csrf-123">';
const REQUEST = { needed: true, device_os: 'macos', device_hostname: 'host-1', app_version: '0.3.0' };

function provisioningPage({ head = CSRF, request = REQUEST, reply, provision = () => plain({ ok: true }) }) {
  return load({
    head,
    invoke: (command, args) => {
      if (command === 'sync_provisioning_request') return Promise.resolve(request);
      if (command === 'provision_from_session') return provision(args);
      return Promise.resolve(false);
    },
    fetch: () => Promise.resolve(reply),
  });
}

function response(status, body) {
  return { ok: status >= 200 && status < 300, status, json: () => Promise.resolve(body) };
}

test('provisioning posts to its own origin with the exact headers and body, then hands over', async () => {
  const page = provisioningPage({
    reply: response(200, { data: { token: 'sync-token-1', device: { id: 'dev-1', scopes: ['files:read'] } } }),
  });
  await settle();
  assert.deepEqual(commandsOf(page), ['sync_provisioning_request', 'provision_from_session']);
  assert.deepEqual(page.calls[0][1], {});
  assert.equal(page.fetches.length, 1);
  const [url, init] = page.fetches[0];
  assert.equal(url, '/api/v2/devices/sync-token');
  assert.equal(init.method, 'POST');
  assert.equal(init.credentials, 'same-origin');
  assert.deepEqual(plain(init.headers), {
    'Content-Type': 'application/json', Accept: 'application/json', 'X-CSRF-TOKEN': 'csrf-123',
  });
  assert.equal(init.body, '{"device_os":"macos","device_hostname":"host-1","app_version":"0.3.0"}');
  assert.deepEqual(page.calls[1][1], { token: 'sync-token-1', deviceId: 'dev-1', scopes: ['files:read'] });
  assert.ok(page.consoleLines.some(([level, text]) =>
    level === 'log' && text === '[Quilo Desktop] sync provisioned from session'));
});

test('a device without scopes is handed over with scopes null', async () => {
  const page = provisioningPage({ reply: response(201, { data: { token: 't', device: { id: 'd' } } }) });
  await settle();
  assert.deepEqual(page.calls.at(-1), ['provision_from_session', { token: 't', deviceId: 'd', scopes: null }]);
});

test('provisioning stops quietly where the page or the service says no', async () => {
  const cases = [
    ['no csrf meta element', { head: '' }, 0],
    ['empty csrf token', { head: '<meta name="csrf-token" content="">' }, 0],
    ['not needed', { request: { ...REQUEST, needed: false } }, 0],
    ['no reply', { request: null }, 0],
    ['401', { reply: response(401, { message: 'Unauthenticated.' }) }, 1],
    ['403', { reply: response(403, {}) }, 1],
    ['419', { reply: response(419, { message: 'CSRF token mismatch.' }) }, 1],
    ['no data', { reply: response(200, { token: 't' }) }, 1],
    ['no token', { reply: response(200, { data: { device: { id: 'd' } } }) }, 1],
    ['no device', { reply: response(200, { data: { token: 't' } }) }, 1],
    ['null body', { reply: response(200, null) }, 1],
  ];
  for (const [name, options, fetches] of cases) {
    const page = provisioningPage({ reply: response(500, {}), ...options });
    await settle();
    assert.equal(page.fetches.length, fetches, name);
    assert.deepEqual(commandsOf(page), ['sync_provisioning_request'], name);
    assert.deepEqual(page.consoleLines.filter(([, text]) => String(text).includes('provision')), [], name);
    assert.deepEqual(page.errors, [], name);
  }
});

test('failures inside provisioning end in one debug line and never reach the page', async () => {
  const cases = [
    ['command rejected', { invoke: () => Promise.reject('untrusted origin') }],
    ['fetch throws', { invoke: () => REQUEST, head: CSRF, fetch: () => { throw new TypeError('offline'); } }],
    ['bad json', { invoke: () => REQUEST, head: CSRF,
                   fetch: () => Promise.resolve({ ok: true, json: () => Promise.reject(new SyntaxError('x')) }) }],
    ['no ipc', { internals: false }],
  ];
  for (const [name, options] of cases) {
    const page = load(options);
    let unhandled = 0;
    page.window.addEventListener('unhandledrejection', () => { unhandled += 1; });
    await settle();
    const debug = page.consoleLines.filter(([level]) => level === 'debug');
    assert.equal(debug.length, 1, name);
    assert.equal(debug[0][1], '[Quilo Desktop] sync provisioning skipped', name);
    assert.equal(unhandled, 0, name);
    assert.deepEqual(page.errors, [], name);
  }
});

test('provisioning runs once per load, after the page is parsed', async () => {
  // The csrf element comes after the script in the page: found only because
  // provisioning waits for DOMContentLoaded while the page is loading.
  const page = provisioningPage({ reply: response(200, { data: { token: 't', device: { id: 'd' } } }) });
  await settle();
  page.window.document.dispatchEvent(new page.window.Event('DOMContentLoaded'));
  await settle();
  assert.deepEqual(commandsOf(page), ['sync_provisioning_request', 'provision_from_session']);
  assert.equal(page.fetches.length, 1);
});

// ---- the heal trigger ---------------------------------------------------------

test('the heal is asked once per load, and again after a reload', async () => {
  const heals = (page) => commandsOf(page).filter((command) => command === 'web_session_heal').length;
  const atLoad = load({ rootAttributes: ' data-quilo-screen="login"' });
  await settle();
  assert.equal(heals(atLoad), 1);
  assert.deepEqual(atLoad.calls.find(([command]) => command === 'web_session_heal'), ['web_session_heal', {}]);
  const root = atLoad.window.document.documentElement;
  root.setAttribute('data-quilo-screen', 'files');
  await settle();
  root.setAttribute('data-quilo-screen', 'login');
  await settle();
  assert.equal(heals(atLoad), 1);

  const later = load({ rootAttributes: ' data-quilo-screen="files"' });
  await settle();
  assert.equal(heals(later), 0);
  later.window.document.documentElement.setAttribute('data-quilo-screen', 'login');
  await settle();
  assert.equal(heals(later), 1);

  // A reload is a fresh load with a fresh run of the script.
  const reloaded = load({ rootAttributes: ' data-quilo-screen="login"' });
  await settle();
  assert.equal(heals(reloaded), 1);

  // A rejected heal stays inside the script.
  const refused = load({ rootAttributes: ' data-quilo-screen="login"',
                         invoke: () => Promise.reject('untrusted origin') });
  let unhandled = 0;
  refused.window.addEventListener('unhandledrejection', () => { unhandled += 1; });
  await settle();
  assert.equal(unhandled, 0);
  assert.deepEqual(refused.errors, []);
});

// ---- the version check --------------------------------------------------------

function versionCheck({ meta, pending = false, reply }) {
  const fetches = [];
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (error) => errors.push(error.message));
  const head = meta === undefined ? '' : `<meta name="app-version" content="${meta}">`;
  const dom = new JSDOM(`<!doctype html><html><head>${head}</head><body></body></html>`,
                        { url: PAGE, runScripts: 'outside-only', virtualConsole });
  dom.window.__quiloUpdatePending = pending;
  dom.window.fetch = (url, init) => {
    fetches.push([url, plain(init)]);
    return Promise.resolve(reply);
  };
  dom.window.eval(scripts.version_check);
  return { fetches, errors, reloaded: () => errors.some((text) => text.startsWith('Not implemented: navigation')) };
}

test('the version check reloads on a pending update or a new version, and only then', async () => {
  const cases = [
    ['pending flag', { meta: '1.0.0', pending: true, reply: response(200, { version: '1.0.0' }) }, 0, true],
    ['no meta', { reply: response(200, { version: '2.0.0' }) }, 0, false],
    ['dev', { meta: 'dev', reply: response(200, { version: '2.0.0' }) }, 0, false],
    ['same version', { meta: '1.0.0', reply: response(200, { version: '1.0.0' }) }, 1, false],
    ['mismatch', { meta: '1.0.0', reply: response(200, { version: '1.1.0' }) }, 1, true],
    ['empty version', { meta: '1.0.0', reply: response(200, { version: '' }) }, 1, false],
    ['failing status', { meta: '1.0.0', reply: response(503, { version: '9.9.9' }) }, 1, false],
  ];
  for (const [name, options, fetches, reloaded] of cases) {
    const page = versionCheck(options);
    await settle();
    assert.equal(page.fetches.length, fetches, name);
    if (fetches) {
      assert.deepEqual(page.fetches[0], ['/app-version', { headers: { Accept: 'application/json' }, cache: 'no-store' }], name);
    }
    assert.equal(page.reloaded(), reloaded, name);
  }
});
