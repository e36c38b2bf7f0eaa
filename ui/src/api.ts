// Typed wrappers of the commands the page calls, and the readers that turn a
// reply into the shape the views expect (missing or wrong fields become
// defaults; a reply that cannot be used at all is an error).
import { invoke, pickDirectory } from "./ipc";

export interface TransferProgress {
  name: string;
  direction: string;
  done_bytes: number;
  total_bytes: number;
}

export interface SafetyStatus {
  started_at: string | null;
  in_initial_grace: boolean;
  pending_deletes: number;
  recent_propagated_deletes: number;
  tripped_alert: string | null;
}

export interface SyncStatus {
  running: boolean;
  paused: boolean;
  last_error: string | null;
  cursor: number;
  pending_jobs: number;
  last_poll_at: string | null;
  last_sync_at: string | null;
  items_synced: number;
  bytes_transferred: number;
  auth_ok: boolean;
  offline: boolean;
  current_transfer: TransferProgress | null;
  open_conflicts: number;
  pending_folder_decisions: number;
  safety: SafetyStatus;
}

export interface SettingsView {
  api_base_url: string;
  sync_root: string;
  poll_interval_secs: number;
  paired: boolean;
  files_path: string;
  files_path_is_managed: boolean;
}

export interface ActivityEntry {
  attempts: number;
  id: number;
  kind: string;
  last_error: string | null;
  state: string;
}

export interface BridgeEnv {
  is_dev?: boolean;
  platform?: string;
  version?: string;
}

export interface AccountInfo {
  id: string;
  label: string;
  api_base_url: string;
  sync_root: string;
  active: boolean;
  paired: boolean;
  running: boolean;
  paused: boolean;
}

export interface SyncMapping {
  id: string;
  folder_id: string | null;
  folder_display_path: string | null;
  local_path: string;
  include_subfolders: boolean;
  enabled: boolean;
  excluded_folder_ids: string[];
  excluded_local_paths: string[];
}

export interface RemoteFolder {
  depth: number;
  has_children?: boolean;
  id: string;
  name: string;
  parent_id: string | null;
  path: string;
}

export interface ConflictRecord {
  id: number;
  item_ulid: string;
  name: string;
  original_item_ulid: string | null;
  local_path: string;
  created_at: string;
}

export interface FolderDecision {
  folder_ulid: string;
  name: string;
  size_bytes: number;
  decision: string;
  created_at: string;
}

export interface FileProviderStatus {
  kind?: string;
  registered: boolean;
  supported: boolean;
}

export function initialStatus(): SyncStatus {
  return {
    running: false,
    paused: false,
    last_error: null,
    cursor: 0,
    pending_jobs: 0,
    last_poll_at: null,
    last_sync_at: null,
    items_synced: 0,
    bytes_transferred: 0,
    auth_ok: true,
    offline: false,
    current_transfer: null,
    open_conflicts: 0,
    pending_folder_decisions: 0,
    safety: {
      started_at: null,
      in_initial_grace: true,
      pending_deletes: 0,
      recent_propagated_deletes: 0,
      tripped_alert: null,
    },
  };
}

type Obj = Record<string, unknown>;

function isObject(value: unknown): value is Obj {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
export function num(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}
function flag(value: unknown, fallback: boolean): boolean {
  return typeof value === "boolean" ? value : fallback;
}
function text(value: unknown, fallback = ""): string {
  return typeof value === "string" ? value : fallback;
}
function optText(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}
function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}
function list<T>(value: unknown, read: (entry: Obj) => T | null): T[] {
  if (!Array.isArray(value)) throw new Error("unusable reply: expected a list");
  const out: T[] = [];
  for (const entry of value) {
    if (!isObject(entry)) continue;
    const item = read(entry);
    if (item !== null) out.push(item);
  }
  return out;
}
function object(value: unknown): Obj {
  if (!isObject(value)) throw new Error("unusable reply: expected an object");
  return value;
}

export function readStatus(value: unknown): SyncStatus {
  const o = object(value);
  const base = initialStatus();
  const safety = isObject(o.safety) ? o.safety : {};
  const transfer = isObject(o.current_transfer) ? o.current_transfer : null;
  return {
    running: flag(o.running, base.running),
    paused: flag(o.paused, base.paused),
    last_error: optText(o.last_error),
    cursor: num(o.cursor),
    pending_jobs: num(o.pending_jobs),
    last_poll_at: optText(o.last_poll_at),
    last_sync_at: optText(o.last_sync_at),
    items_synced: num(o.items_synced),
    bytes_transferred: num(o.bytes_transferred),
    auth_ok: flag(o.auth_ok, base.auth_ok),
    offline: flag(o.offline, base.offline),
    current_transfer: transfer
      ? {
          name: text(transfer.name),
          direction: text(transfer.direction),
          done_bytes: num(transfer.done_bytes),
          total_bytes: num(transfer.total_bytes),
        }
      : null,
    open_conflicts: num(o.open_conflicts),
    pending_folder_decisions: num(o.pending_folder_decisions),
    safety: {
      started_at: optText(safety.started_at),
      in_initial_grace: flag(safety.in_initial_grace, base.safety.in_initial_grace),
      pending_deletes: num(safety.pending_deletes),
      recent_propagated_deletes: num(safety.recent_propagated_deletes),
      tripped_alert: optText(safety.tripped_alert),
    },
  };
}

export function readSettings(value: unknown): SettingsView {
  const o = object(value);
  const syncRoot = text(o.sync_root);
  return {
    api_base_url: text(o.api_base_url),
    sync_root: syncRoot,
    poll_interval_secs: num(o.poll_interval_secs),
    paired: o.paired === true,
    files_path: text(o.files_path, syncRoot),
    files_path_is_managed: o.files_path_is_managed === true,
  };
}

export function readActivity(value: unknown): ActivityEntry[] {
  return list(value, (e) => ({
    attempts: num(e.attempts),
    id: num(e.id),
    kind: text(e.kind),
    last_error: optText(e.last_error),
    state: text(e.state),
  }));
}

export function readAccounts(value: unknown): AccountInfo[] {
  return list(value, (e) => ({
    id: text(e.id),
    label: text(e.label, text(e.id)),
    api_base_url: text(e.api_base_url),
    sync_root: text(e.sync_root),
    active: e.active === true,
    paired: e.paired === true,
    running: e.running === true,
    paused: e.paused === true,
  }));
}

export function readMapping(e: Obj): SyncMapping {
  return {
    id: text(e.id),
    folder_id: optText(e.folder_id),
    folder_display_path: optText(e.folder_display_path),
    local_path: text(e.local_path),
    include_subfolders: flag(e.include_subfolders, true),
    enabled: flag(e.enabled, true),
    excluded_folder_ids: texts(e.excluded_folder_ids),
    excluded_local_paths: texts(e.excluded_local_paths),
  };
}

export function readFolders(value: unknown): RemoteFolder[] {
  return list(value, (e) =>
    typeof e.id === "string"
      ? {
          depth: num(e.depth),
          has_children: typeof e.has_children === "boolean" ? e.has_children : undefined,
          id: e.id,
          name: text(e.name, e.id),
          parent_id: optText(e.parent_id),
          path: text(e.path),
        }
      : null,
  );
}

export function readConflicts(value: unknown): ConflictRecord[] {
  return list(value, (e) => ({
    id: num(e.id),
    item_ulid: text(e.item_ulid),
    name: text(e.name),
    original_item_ulid: optText(e.original_item_ulid),
    local_path: text(e.local_path),
    created_at: text(e.created_at),
  }));
}

export function readDecisions(value: unknown): FolderDecision[] {
  return list(value, (e) =>
    typeof e.folder_ulid === "string"
      ? {
          folder_ulid: e.folder_ulid,
          name: text(e.name),
          size_bytes: num(e.size_bytes),
          decision: text(e.decision),
          created_at: text(e.created_at),
        }
      : null,
  );
}

const plain = (value: unknown): string => (typeof value === "string" ? value : "");

export const api = {
  getEnv: () => invoke<unknown>("bridge_get_env").then((v) => (isObject(v) ? (v as BridgeEnv) : null)),
  getSettings: () => invoke<unknown>("get_settings").then(readSettings),
  getStatus: () => invoke<unknown>("get_status").then(readStatus),
  getActivity: () => invoke<unknown>("get_activity_log").then(readActivity),
  pauseSync: () => invoke("pause_sync"),
  resumeSync: () => invoke("resume_sync"),
  addAccountLogin: () => invoke("add_account_login"),
  listAccounts: () => invoke<unknown>("list_accounts").then(readAccounts),
  switchAccount: (id: string) => invoke("switch_account", { id }),
  pauseAccount: (id: string) => invoke("pause_account", { id }),
  resumeAccount: (id: string) => invoke("resume_account", { id }),
  removeAccount: (id: string) => invoke("remove_account", { id }),
  logout: () => invoke("logout"),
  factoryReset: () => invoke("factory_reset"),
  setSubscriptions: (subscriptions: unknown[]) => invoke("set_subscriptions", { subscriptions }),
  listMappings: () => invoke<unknown>("list_mappings").then((v) => list(v, readMapping)),
  upsertMapping: (mapping: SyncMapping) => invoke("upsert_mapping", { mapping }),
  removeMapping: (id: string) => invoke("remove_mapping", { id }),
  listRemoteFolders: () => invoke<unknown>("list_remote_folders").then(readFolders),
  listConflicts: () => invoke<unknown>("list_conflicts").then(readConflicts),
  dismissConflict: (id: number) => invoke("dismiss_conflict", { id }),
  listFolderDecisions: () => invoke<unknown>("list_folder_decisions").then(readDecisions),
  decideFolder: (folderUlid: string, decision: "sync" | "exclude") =>
    invoke("decide_folder", { folderUlid, decision }),
  copyDiagnostics: () => invoke("copy_diagnostics"),
  createDebugArchive: () => invoke<unknown>("create_debug_archive").then(plain),
  setSyncRoot: (path: string) => invoke("set_sync_root", { path }),
  openSyncFolder: () => invoke("open_sync_folder"),
  openExternal: (url: string) => invoke("open_external", { url }),
  openWebApp: () => invoke("open_web_app"),
  fileproviderStatus: () =>
    invoke<unknown>("fileprovider_status").then((v): FileProviderStatus => {
      const o = object(v);
      return { kind: text(o.kind), registered: o.registered === true, supported: o.supported === true };
    }),
  fileproviderRegister: () => invoke<unknown>("fileprovider_register").then(plain),
  fileproviderRemove: () => invoke<unknown>("fileprovider_remove").then(plain),
  pickDirectory,
};
