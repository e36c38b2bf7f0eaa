// Shared pieces of the browser tests: ui/dist served on 127.0.0.1 (free
// port), Debian's Chromium driven through playwright-core (no browser is
// downloaded), and a page whose window.__QUILO__ is a mock with fixture
// replies, a call log, rejections, held replies, app events and a scripted
// directory picker. Time on the page is Playwright's fake clock.
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
export const distDir = process.env.UI_DIST ? resolve(process.env.UI_DIST) : resolve(here, "..", "dist");
export const screenshotDir = process.env.UI_SCREENSHOT_DIR
  ? resolve(process.env.UI_SCREENSHOT_DIR)
  : resolve(here, "..", "..", "build", "dev", "ui-screenshots");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

export function serveDist() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = normalize(join(distDir, path === "/" ? "index.html" : path));
    if (!file.startsWith(distDir + sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((done) => {
    server.listen(0, "127.0.0.1", () => done({ server, url: `http://127.0.0.1:${server.address().port}/` }));
  });
}

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Debian's chromium with a fresh profile folder, removed by close().
export async function launchChromium() {
  const profile = mkdtempSync(join(tmpdir(), "quilo-ui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1000, height: 760 },
    locale: "de-DE",
    timezoneId: "Europe/Berlin",
    timeout: 120_000,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export const NOW = Date.parse("2026-03-14T12:00:00Z");
export const ago = (seconds) => new Date(NOW - seconds * 1000).toISOString();

export function baseStatus(extra = {}) {
  return {
    running: true,
    paused: false,
    last_error: null,
    pending_jobs: 0,
    cursor: 4711,
    last_poll_at: ago(12),
    last_sync_at: ago(90),
    items_synced: 128,
    bytes_transferred: 1048576,
    auth_ok: true,
    offline: false,
    current_transfer: null,
    open_conflicts: 0,
    pending_folder_decisions: 0,
    safety: {
      started_at: ago(600),
      in_initial_grace: false,
      pending_deletes: 0,
      recent_propagated_deletes: 0,
      tripped_alert: null,
    },
    ...extra,
  };
}

export function baseSettings(extra = {}) {
  return {
    api_base_url: "http://127.0.0.1:8787/",
    sync_root: "/home/nutzer/Quilo Ruzorur",
    poll_interval_secs: 60,
    paired: true,
    files_path: "/home/nutzer/Quilo Ruzorur",
    files_path_is_managed: false,
    ...extra,
  };
}

export function baseReplies(extra = {}) {
  return {
    bridge_get_env: { is_dev: false, platform: "macos", version: "0.3.0" },
    get_settings: baseSettings(),
    get_status: baseStatus(),
    get_activity_log: [
      { attempts: 1, id: 9, kind: "download", last_error: null, state: "done" },
      { attempts: 3, id: 8, kind: "upload", last_error: "Zeitüberschreitung", state: "failed" },
      { attempts: 0, id: 7, kind: "refresh_folder", last_error: null, state: "pending" },
    ],
    list_accounts: [
      {
        id: "primary",
        label: "Hauptkonto",
        api_base_url: "http://127.0.0.1:8787/",
        sync_root: "/home/nutzer/Quilo Ruzorur",
        active: true,
        paired: true,
        running: true,
        paused: false,
      },
      {
        id: "zweit",
        label: "Agentur",
        api_base_url: "https://agentur.example/",
        sync_root: "/home/nutzer/Quilo Ruzorur/agentur.example",
        active: false,
        paired: true,
        running: true,
        paused: true,
      },
    ],
    list_mappings: [
      {
        id: "default",
        folder_id: null,
        folder_display_path: null,
        local_path: "/home/nutzer/Quilo Ruzorur",
        include_subfolders: true,
        enabled: true,
        excluded_folder_ids: ["01HFOLDERB0000000000000000"],
        excluded_local_paths: [".DS_Store"],
      },
      {
        id: "7f0c",
        folder_id: "01HFOLDERA0000000000000000",
        folder_display_path: "Marketing",
        local_path: "/home/nutzer/Marketing",
        include_subfolders: false,
        enabled: false,
        excluded_folder_ids: [],
        excluded_local_paths: [],
      },
    ],
    list_remote_folders: [
      { depth: 0, has_children: true, id: "01HFOLDERA0000000000000000", name: "Marketing", parent_id: null, path: "Marketing" },
      { depth: 1, has_children: false, id: "01HFOLDERC0000000000000000", name: "Kampagnen", parent_id: "01HFOLDERA0000000000000000", path: "Marketing/Kampagnen" },
      { depth: 0, has_children: false, id: "01HFOLDERB0000000000000000", name: "Archiv", parent_id: null, path: "Archiv" },
    ],
    list_conflicts: [],
    list_folder_decisions: [],
    fileprovider_status: { kind: "fileprovider", registered: true, supported: true },
    ...extra,
  };
}

// Runs in the page before its scripts: the mock shell.
function installMock(fixture) {
  const calls = [];
  const listeners = new Map();
  const held = new Map();
  const state = { replies: fixture.replies, hold: new Set(fixture.hold ?? []), picker: fixture.picker ?? [] };
  let nextId = 1;
  const answer = (command, args) => {
    if (command === "plugin:dialog|open") return state.picker.length ? state.picker.shift() : null;
    let reply = state.replies[command];
    if (reply === undefined) return null;
    // A function set from the page plays a stateful command.
    if (typeof reply === "function") reply = reply(args ?? {});
    if (reply && typeof reply === "object" && "__reject" in reply) throw reply.__reject;
    return JSON.parse(JSON.stringify(reply));
  };
  window.__mock = {
    calls,
    set(command, reply) {
      state.replies[command] = reply;
    },
    reject(command, text) {
      state.replies[command] = { __reject: text };
    },
    hold(command) {
      state.hold.add(command);
    },
    release(command) {
      state.hold.delete(command);
      for (const run of held.get(command) ?? []) run();
      held.delete(command);
    },
    picker(...answers) {
      state.picker.push(...answers);
    },
    emit(event, payload) {
      for (const entry of [...listeners.values()]) if (entry.event === event) entry.handler({ event, payload });
    },
    listening(event) {
      return [...listeners.values()].filter((entry) => entry.event === event).length;
    },
  };
  window.__QUILO__ = {
    core: {
      invoke(command, args) {
        calls.push({ cmd: command, args: JSON.parse(JSON.stringify(args ?? {})) });
        return new Promise((resolve, reject) => {
          const run = () => {
            try {
              resolve(answer(command, args));
            } catch (error) {
              reject(error);
            }
          };
          if (state.hold.has(command)) held.set(command, [...(held.get(command) ?? []), run]);
          else run();
        });
      },
    },
    event: {
      listen(event, handler) {
        const id = nextId++;
        listeners.set(id, { event, handler });
        return Promise.resolve(() => {
          listeners.delete(id);
        });
      },
    },
  };
}

// A page of the built UI with the mock shell and a fake clock; the first
// refresh has run when it returns.
export async function openPage(browser, baseUrl, fixture = {}) {
  const page = await browser.context.newPage();
  page.errors = [];
  page.on("pageerror", (error) => page.errors.push(String(error)));
  await page.clock.install({ time: NOW });
  await page.addInitScript(installMock, { replies: baseReplies(fixture.replies), hold: fixture.hold, picker: fixture.picker });
  await page.goto(baseUrl);
  await settle(page);
  return page;
}

// Lets effects and pending replies run without reaching the next poll.
export async function settle(page, ms = 200) {
  await page.clock.runFor(ms);
  await page.evaluate(() => new Promise((done) => queueMicrotask(done)));
}

export async function calls(page) {
  return page.evaluate(() => window.__mock.calls.map((c) => ({ ...c })));
}

export async function callNames(page) {
  return (await calls(page)).map((c) => c.cmd);
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true });
}

export async function goTo(page, title) {
  await page.locator(".nav-item", { hasText: new RegExp(`^${title}$`) }).click();
  await settle(page);
}
