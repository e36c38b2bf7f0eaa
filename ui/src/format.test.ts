import { describe, expect, it } from "vitest";
import { initialStatus, readActivity, readSettings, readStatus } from "./api";
import {
  conflictHead,
  deletesHead,
  errorText,
  formatBytes,
  jobsHeadline,
  platformWords,
  randomId,
  relativeTime,
  stateLabel,
  syncState,
  transferPercent,
  urlHost,
  urlOrigin,
} from "./format";

const NOW = Date.parse("2026-03-14T12:00:00Z");
const ago = (seconds: number) => new Date(NOW - seconds * 1000).toISOString();

describe("relative time (de-DE, Europe/Berlin)", () => {
  it.each([
    [null, ""],
    ["kein Datum", ""],
    [ago(0), "gerade eben"],
    [ago(4.9), "gerade eben"],
    [ago(5), "vor 5 s"],
    [ago(59.6), "vor 60 s"],
    [ago(60), "vor 1 min"],
    [ago(3599), "vor 60 min"],
    [ago(3600), "vor 1 h"],
    [ago(86399), "vor 24 h"],
    [ago(86400), "13.03.26, 13:00"],
    ["2025-12-24T17:30:00Z", "24.12.25, 18:30"],
    [new Date(NOW + 30_000).toISOString(), "gerade eben"],
  ])("%s → %s", (iso, expected) => {
    expect(relativeTime(iso, NOW)).toBe(expected);
  });
});

describe("byte sizes", () => {
  it.each([
    [undefined, "0 B"],
    [0, "0 B"],
    [-1, "0 B"],
    [Number.NaN, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [102400, "100 KB"],
    [153600, "150 KB"],
    [1024 ** 2 * 5.25, "5.3 MB"],
    [1024 ** 3 * 2, "2.0 GB"],
    [1024 ** 4 * 3, "3.0 TB"],
    [1024 ** 5, "1024 TB"],
    [1024 ** 6, "1048576 TB"],
  ])("%s → %s", (bytes, expected) => {
    expect(formatBytes(bytes as number)).toBe(expected);
  });
});

describe("host and origin", () => {
  it.each([
    ["https://quilo.example", "quilo.example", "https://quilo.example"],
    ["https://quilo.example/api/", "quilo.example", "https://quilo.example"],
    ["http://127.0.0.1:8787/", "127.0.0.1:8787", "http://127.0.0.1:8787"],
    ["https://quilo.example:443/x", "quilo.example", "https://quilo.example"],
    ["quilo.example/api", "quilo.example/api", "quilo.example/api"],
    ["", "", ""],
  ])("%s", (url, host, origin) => {
    expect(urlHost(url)).toBe(host);
    expect(urlOrigin(url)).toBe(origin);
  });
});

describe("sync state", () => {
  const base = initialStatus();
  it.each([
    ["no status", null, "idle", "Bereit"],
    ["quiet", base, "ok", "Synchronisiert"],
    ["jobs waiting", { ...base, pending_jobs: 3 }, "syncing", "Synchronisiere…"],
    ["paused with jobs", { ...base, paused: true, pending_jobs: 3 }, "paused", "Pausiert"],
    ["error beats paused", { ...base, paused: true, last_error: "kaputt" }, "error", "Fehler"],
  ])("%s", (_name, status, state, label) => {
    expect(syncState(status)).toBe(state);
    expect(stateLabel(syncState(status))).toBe(label);
  });
  it("labels an unknown state", () => {
    expect(stateLabel("weird")).toBe("Unbekannt");
  });
});

describe("plural heads", () => {
  it.each([
    [0, "0 Konflikte:", "0 Löschungen warten", "0 Jobs werden synchronisiert"],
    [1, "1 Konflikt:", "1 Löschung warten", "1 Job werden synchronisiert"],
    [2, "2 Konflikte:", "2 Löschungen warten", "2 Jobs werden synchronisiert"],
  ])("%i", (count, conflicts, deletes, jobs) => {
    expect(conflictHead(count)).toBe(conflicts);
    expect(deletesHead(count)).toBe(deletes);
    expect(jobsHeadline(count)).toBe(jobs);
  });

  it.each([
    [0, 0, 0],
    [50, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [5000, 1000, 100],
  ])("transfer %i of %i → %i %%", (done, total, percent) => {
    expect(transferPercent(done, total)).toBe(percent);
  });
});

describe("platform words", () => {
  it.each([
    ["macos", "diesen Mac", "Finder", "Im Finder einbinden"],
    ["windows", "diesen PC", "Explorer", "Im Explorer einbinden"],
    ["linux", "diesen Rechner", "Dateimanager", "Im Dateimanager einbinden"],
    ["freebsd", "diesen Rechner", "Dateimanager", "Im Dateimanager einbinden"],
    [undefined, "diesen Rechner", "Dateimanager", "Im Dateimanager einbinden"],
    [42, "diesen Rechner", "Dateimanager", "Im Dateimanager einbinden"],
  ])("%s", (platform, device, manager, toggle) => {
    const words = platformWords(platform);
    expect(words.thisDevice).toBe(device);
    expect(words.fileManager).toBe(manager);
    expect(words.shellToggle).toBe(toggle);
  });
});

describe("replies", () => {
  it("fills missing and wrong fields of a status with defaults", () => {
    const status = readStatus({ paused: "ja", pending_jobs: null, safety: { pending_deletes: "3" } });
    expect(status).toEqual(initialStatus());
  });
  it("refuses replies that cannot be used", () => {
    expect(() => readStatus(null)).toThrow();
    expect(() => readSettings([])).toThrow();
    expect(() => readActivity({})).toThrow();
  });
  it("keeps unknown job kinds and drops entries that are no objects", () => {
    expect(readActivity([{ id: 3, kind: "teleport" }, 7, null])).toEqual([
      { attempts: 0, id: 3, kind: "teleport", last_error: null, state: "" },
    ]);
  });
  it("reads the files path from the sync root when it is missing", () => {
    expect(readSettings({ sync_root: "/home/a/Quilo Ruzorur", paired: 1 })).toMatchObject({
      files_path: "/home/a/Quilo Ruzorur",
      paired: false,
      files_path_is_managed: false,
    });
  });
});

describe("error texts and ids", () => {
  it.each([
    ["unbekanntes Konto", "unbekanntes Konto"],
    [new Error("kaputt"), "kaputt"],
    [{ code: 7 }, '{"code":7}'],
    [undefined, "undefined"],
  ])("%s", (error, expected) => {
    expect(errorText(error)).toBe(expected);
  });

  it("makes version 4 UUIDs without randomUUID", () => {
    let calls = 0;
    const source = {
      getRandomValues<T extends ArrayBufferView>(array: T): T {
        calls += 1;
        (array as unknown as Uint8Array).fill(0xff);
        return array;
      },
    } as unknown as Crypto;
    expect(randomId(source)).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
    expect(calls).toBe(1);
    expect(randomId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
