// The page's store: the last good replies of the three polled commands, the
// route and the environment, and the polling that keeps them fresh.
import { batch, signal } from "@preact/signals";
import {
  api,
  initialStatus,
  type ActivityEntry,
  type BridgeEnv,
  type SettingsView,
  type SyncStatus,
} from "./api";

export const POLL_PERIOD_MS = 3000;

export type Route = "status" | "folders" | "activity" | "accounts" | "settings" | "about";

export const VIEWS: ReadonlyArray<{ id: Route; title: string }> = [
  { id: "status", title: "Übersicht" },
  { id: "folders", title: "Ordner" },
  { id: "activity", title: "Aktivität" },
  { id: "accounts", title: "Konten" },
  { id: "settings", title: "Einstellungen" },
  { id: "about", title: "Über" },
];

export const settings = signal<SettingsView | null>(null);
export const status = signal<SyncStatus>(initialStatus());
export const activity = signal<ActivityEntry[]>([]);
export const route = signal<string>("status");
export const env = signal<BridgeEnv | null>(null);

let inFlight: Promise<void> | null = null;
let queued: Promise<void> | null = null;

function runRefresh(): Promise<void> {
  inFlight = Promise.all([api.getSettings(), api.getStatus(), api.getActivity()])
    .then(([nextSettings, nextStatus, nextActivity]) => {
      batch(() => {
        settings.value = nextSettings;
        status.value = nextStatus;
        activity.value = nextActivity;
      });
    })
    .catch((error: unknown) => {
      console.error("refresh failed", error);
    })
    .finally(() => {
      inFlight = null;
    });
  return inFlight;
}

// Reads settings, status and activity together; replaces all three only when
// all three succeeded. A refresh asked for while one runs (after an action)
// follows it, so it sees the action's effect; several such asks share one.
export function refresh(): Promise<void> {
  if (!inFlight) return runRefresh();
  if (!queued) {
    queued = inFlight.then(() => {
      queued = null;
      return runRefresh();
    });
  }
  return queued;
}

let timer: ReturnType<typeof setInterval> | null = null;

export function startPolling(): void {
  if (timer !== null) return;
  void refresh();
  api
    .getEnv()
    .then((value) => {
      env.value = value;
    })
    .catch((error: unknown) => {
      console.error("getEnv failed", error);
    });
  // A tick while the last refresh still waits is skipped, so slow replies
  // never pile up.
  timer = setInterval(() => {
    if (!inFlight && !queued) void refresh();
  }, POLL_PERIOD_MS);
}

export function stopPolling(): void {
  if (timer !== null) clearInterval(timer);
  timer = null;
}
