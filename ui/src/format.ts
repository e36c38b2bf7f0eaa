// Pure helpers of the page: time and size texts, URL host and origin, the
// sync state and its label, the platform's words, the plural heads, error
// texts and fresh ids. Time comes only from `Date`, so a fake clock drives it.
import type { SyncStatus } from "./api";

export function relativeTime(iso: string | null | undefined, now: number = Date.now()): string {
  if (!iso) return "";
  const at = Date.parse(iso);
  if (Number.isNaN(at)) return "";
  const seconds = (now - at) / 1000;
  if (seconds < 5) return "gerade eben";
  if (seconds < 60) return `vor ${Math.round(seconds)} s`;
  if (seconds < 3600) return `vor ${Math.round(seconds / 60)} min`;
  if (seconds < 86400) return `vor ${Math.round(seconds / 3600)} h`;
  return new Date(at).toLocaleString("de-DE", { dateStyle: "short", timeStyle: "short" });
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatBytes(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !(bytes > 0)) return "0 B";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const decimals = unit === 0 || value >= 100 ? 0 : 1;
  return `${value.toFixed(decimals)} ${UNITS[unit]}`;
}

export function urlHost(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

export function urlOrigin(url: string): string {
  try {
    const parsed = new URL(url);
    return `${parsed.protocol}//${parsed.host}`;
  } catch {
    return url;
  }
}

export type SyncState = "ok" | "syncing" | "paused" | "error" | "idle";

export function syncState(status: SyncStatus | null | undefined): SyncState {
  if (!status) return "idle";
  if (status.last_error) return "error";
  if (status.paused) return "paused";
  if (status.pending_jobs > 0) return "syncing";
  return "ok";
}

const STATE_LABELS: Record<string, string> = {
  ok: "Synchronisiert",
  syncing: "Synchronisiere…",
  paused: "Pausiert",
  error: "Fehler",
  idle: "Bereit",
};

export function stateLabel(state: string): string {
  return STATE_LABELS[state] ?? "Unbekannt";
}

export interface PlatformWords {
  thisDevice: string;
  yourDevice: string;
  fileManager: string;
  shellLocation: string;
  shellToggle: string;
}

const PLATFORM_WORDS: Record<string, PlatformWords> = {
  macos: {
    thisDevice: "diesen Mac",
    yourDevice: "deinem Mac",
    fileManager: "Finder",
    shellLocation: "im Finder unter Orte",
    shellToggle: "Im Finder einbinden",
  },
  windows: {
    thisDevice: "diesen PC",
    yourDevice: "deinem PC",
    fileManager: "Explorer",
    shellLocation: "im Explorer in der Seitenleiste",
    shellToggle: "Im Explorer einbinden",
  },
  linux: {
    thisDevice: "diesen Rechner",
    yourDevice: "deinem Rechner",
    fileManager: "Dateimanager",
    shellLocation: "im Dateimanager",
    shellToggle: "Im Dateimanager einbinden",
  },
};

export function platformWords(platform: unknown): PlatformWords {
  if (platform === "macos" || platform === "windows") return PLATFORM_WORDS[platform];
  return PLATFORM_WORDS.linux;
}

export function conflictHead(count: number): string {
  return `${count} Konflikt${count === 1 ? "" : "e"}:`;
}

export function deletesHead(count: number): string {
  return `${count} Löschung${count === 1 ? "" : "en"} warten`;
}

export function jobsHeadline(count: number): string {
  return `${count} ${count === 1 ? "Job" : "Jobs"} werden synchronisiert`;
}

export function transferPercent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((done / total) * 100));
}

// A rejection as the user sees it: a text unchanged, else an error's
// message, else its JSON form.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  try {
    const json = JSON.stringify(error);
    return json === undefined ? String(error) : json;
  } catch {
    return String(error);
  }
}

const KIND_SYMBOLS: Record<string, string> = {
  download: "↓",
  upload: "↑",
  apply_move: "↔",
  apply_delete: "×",
};

// The overview knows four symbols; the activity view also the folder refresh.
export function kindSymbol(kind: string, withRefresh = false): string {
  if (withRefresh && kind === "refresh_folder") return "⟳";
  return KIND_SYMBOLS[kind] ?? "•";
}

const KIND_LABELS: Record<string, string> = {
  download: "Download",
  upload: "Upload",
  apply_move: "Verschoben",
  apply_delete: "Gelöscht",
  refresh_folder: "Folder-Refresh",
};

export function kindLabel(kind: string): string {
  return KIND_LABELS[kind] ?? kind;
}

// A version 4 UUID; older web views lack `crypto.randomUUID`.
export function randomId(source: Crypto | undefined = globalThis.crypto): string {
  if (source && typeof source.randomUUID === "function") return source.randomUUID();
  const bytes = new Uint8Array(16);
  if (source && typeof source.getRandomValues === "function") {
    source.getRandomValues(bytes);
  } else {
    for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
  }
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const collator = new Intl.Collator("de");
export function byGermanName<T extends { name: string }>(a: T, b: T): number {
  return collator.compare(a.name, b.name);
}
