import { useEffect, useRef, useState } from "preact/hooks";
import { api, type ConflictRecord, type FolderDecision } from "../api";
import {
  conflictHead,
  deletesHead,
  formatBytes,
  jobsHeadline,
  kindSymbol,
  relativeTime,
  stateLabel,
  syncState,
  transferPercent,
  type SyncState,
} from "../format";
import { activity, refresh, settings, status } from "../store";
import { StateBadge } from "./Activity";

const HEADLINES: Record<Exclude<SyncState, "syncing">, string> = {
  paused: "Synchronisation pausiert",
  error: "Fehler beim Synchronisieren",
  ok: "Alles synchron",
  idle: "Bereit",
};

function logFailure(what: string) {
  return (error: unknown) => console.error(what, error);
}

function Conflicts({ count }: { count: number }) {
  const [open, setOpen] = useState(false);
  const [conflicts, setConflicts] = useState<ConflictRecord[]>([]);

  const show = async () => {
    setOpen(true);
    setConflicts(await api.listConflicts());
  };
  const done = async (id: number) => {
    await api.dismissConflict(id);
    setConflicts(await api.listConflicts());
    await refresh();
  };

  return (
    <>
      {count > 0 && (
        <div class="banner error">
          <strong>{conflictHead(count)}</strong>{" "}
          Eine Datei wurde gleichzeitig lokal und auf dem Server geändert. Beide Versionen wurden behalten — die
          Konfliktkopie liegt neben dem Original.{" "}
          <button
            class="btn small"
            onClick={() => (open ? setOpen(false) : void show().catch(logFailure("list_conflicts failed")))}
          >
            {open ? "Ausblenden" : "Anzeigen"}
          </button>
        </div>
      )}
      {open && conflicts.length > 0 && (
        <div class="card">
          <h2>Konflikte</h2>
          <ul class="rows">
            {conflicts.map((conflict) => (
              <li key={conflict.id} class="row">
                <span>
                  <strong>{conflict.name}</strong> ({relativeTime(conflict.created_at) || conflict.created_at})
                </span>
                <button class="btn small" onClick={() => void done(conflict.id).catch(logFailure("dismiss failed"))}>
                  Erledigt
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </>
  );
}

function FolderDecisions({ pending }: { pending: number }) {
  const [decisions, setDecisions] = useState<FolderDecision[]>([]);
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const running = useRef(new Set<string>());

  const load = () =>
    api
      .listFolderDecisions()
      .then(setDecisions)
      .catch(() => setDecisions([]));

  useEffect(() => {
    if (pending > 0) void load();
    else setDecisions([]);
  }, [pending]);

  // The row's buttons stay disabled while its call runs: a second press
  // would queue the folder's items twice.
  const decide = async (folder: string, decision: "sync" | "exclude") => {
    if (running.current.has(folder)) return;
    running.current.add(folder);
    setBusy((b) => ({ ...b, [folder]: true }));
    try {
      await api.decideFolder(folder, decision);
      await load();
      await refresh();
    } finally {
      running.current.delete(folder);
      setBusy((b) => ({ ...b, [folder]: false }));
    }
  };

  if (decisions.length === 0) return null;
  return (
    <div class="card">
      <h2>Neue große Ordner</h2>
      <p class="muted">
        Diese Ordner sind neu in der Bibliothek und überschreiten die Größenschwelle. Erst nach Bestätigung werden sie
        heruntergeladen.
      </p>
      <ul class="rows">
        {decisions.map((d) => (
          <li key={d.folder_ulid} class="row">
            <span>
              <strong>{d.name}</strong> ({formatBytes(d.size_bytes)})
            </span>
            <span class="actions">
              <button
                class="btn small primary"
                disabled={busy[d.folder_ulid] === true}
                onClick={() => void decide(d.folder_ulid, "sync").catch(logFailure("decide_folder failed"))}
              >
                Synchronisieren
              </button>
              <button
                class="btn small"
                disabled={busy[d.folder_ulid] === true}
                onClick={() => void decide(d.folder_ulid, "exclude").catch(logFailure("decide_folder failed"))}
              >
                Ausschließen
              </button>
            </span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Tile({ label, value, help, highlight }: { label: string; value: string; help: string; highlight?: boolean }) {
  return (
    <div class={"tile" + (highlight ? " highlight" : "")}>
      <div class="tile-label">{label}</div>
      <div class="tile-value">{value}</div>
      <div class="tile-help">{help}</div>
    </div>
  );
}

export function Overview() {
  const s = status.value;
  const conf = settings.value;
  const state = syncState(s);
  const managed = conf?.files_path_is_managed === true;
  const transfer = s.current_transfer;
  const recent = activity.value.slice(0, 5);

  const togglePause = () =>
    void (s.paused ? api.resumeSync() : api.pauseSync())
      .then(() => refresh())
      .catch(logFailure("pause toggle failed"));
  const openFolder = () => void api.openSyncFolder().catch(logFailure("open_sync_folder failed"));

  let below = null;
  if (s.last_error) below = <p class="error-text">{s.last_error}</p>;
  else if (s.last_sync_at) below = <p class="muted">{"Zuletzt synchronisiert: " + relativeTime(s.last_sync_at)}</p>;
  else if (conf) below = <p class="muted">Wartet auf erste Synchronisation…</p>;

  return (
    <div class="overview">
      {!s.auth_ok && (
        <div class="banner error">
          <strong>Anmeldung abgelaufen.</strong> Sync ist pausiert. Bitte in den Einstellungen abmelden und erneut
          verbinden.
        </div>
      )}
      <Conflicts count={s.open_conflicts} />
      <FolderDecisions pending={s.pending_folder_decisions} />
      {s.offline && s.auth_ok && (
        <div class="banner info">
          <strong>Server nicht erreichbar.</strong> Verbindung wird automatisch mit zunehmendem Abstand neu versucht —
          Änderungen werden nachgeholt, sobald der Server wieder antwortet.
        </div>
      )}
      {s.safety.tripped_alert && (
        <div class="banner error">
          <strong>Schutz ausgelöst:</strong> {s.safety.tripped_alert}
        </div>
      )}
      {s.safety.pending_deletes > 0 && !s.safety.tripped_alert && (
        <div class="banner info">
          <strong>{deletesHead(s.safety.pending_deletes)}</strong> auf Sicherheitsprüfung (Soft-Delete-Fenster, 2
          Minuten). Wenn die Dateien lokal nicht zurückkehren, werden sie danach auch in Quilo Ruzorur entfernt.
        </div>
      )}
      {s.safety.in_initial_grace && (
        <div class="banner info subdued">
          Initiale Schutzphase aktiv — in den ersten 60 Sekunden nach Start werden keine Löschungen propagiert.
        </div>
      )}

      <div class="card main-card">
        <div class="state-line">
          <span class={"dot " + state} />
          <span class="state-label">{stateLabel(state)}</span>
        </div>
        <h2 class="headline">{state === "syncing" ? jobsHeadline(s.pending_jobs) : HEADLINES[state]}</h2>
        {transfer && (
          <p class="transfer">
            {transfer.direction === "up" ? "⬆" : "⬇"} <strong>{transfer.name}</strong>
            {transfer.total_bytes > 0 &&
              " — " +
                formatBytes(transfer.done_bytes) +
                " von " +
                formatBytes(transfer.total_bytes) +
                " (" +
                transferPercent(transfer.done_bytes, transfer.total_bytes) +
                "%)"}
          </p>
        )}
        {below}
        <div class="actions">
          <button class="btn" onClick={openFolder}>
            Ordner öffnen
          </button>
          <button class="btn" onClick={togglePause}>
            {s.paused ? "Fortsetzen" : "Pausieren"}
          </button>
        </div>
      </div>

      <div class="tiles">
        <Tile
          label={managed ? "Dateien" : "Items lokal"}
          value={String(s.items_synced)}
          help={managed ? "In der Bibliothek" : "Synchronisierte Dateien"}
        />
        <Tile label="Offene Jobs" value={String(s.pending_jobs)} help="In Warteschlange" highlight={s.pending_jobs > 0} />
        <Tile label="Letzter Server-Check" value={relativeTime(s.last_poll_at) || "—"} help="Change-Feed" />
        <Tile label="Cursor" value={String(s.cursor)} help="Letzte Event-ID" />
      </div>

      {conf && (
        <div class="card path-card">
          <h2>{managed ? "Deine Dateien" : "Lokaler Sync-Ordner"}</h2>
          <div class="path-line">
            <code class="path">{conf.files_path}</code>
            <button class="btn small" onClick={openFolder}>
              Öffnen
            </button>
          </div>
          {managed && (
            <p class="muted">
              Verwaltet von macOS und im Finder unter <em>Orte</em> erreichbar. Dateien werden erst beim Öffnen geladen,
              belegen also keinen Speicher, solange du sie nicht brauchst.
            </p>
          )}
        </div>
      )}

      <div class="card">
        <div class="card-head">
          <h2>Aktuelle Aktivität</h2>
          <span class="muted">{"Letzte " + recent.length}</span>
        </div>
        {recent.length === 0 ? (
          <p class="muted">Noch keine Sync-Aktivität.</p>
        ) : (
          <ul class="rows activity-rows">
            {recent.map((entry) => (
              <li key={entry.id} class="row">
                <span class="symbol">{kindSymbol(entry.kind)}</span>
                <span class="kind">{entry.kind || "•"}</span>
                <StateBadge state={entry.state} />
                {entry.last_error && (
                  <span class="error-text" title={entry.last_error}>
                    {entry.last_error}
                  </span>
                )}
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
