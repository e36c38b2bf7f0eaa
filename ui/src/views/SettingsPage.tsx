import { useEffect, useRef, useState } from "preact/hooks";
import { api, type FileProviderStatus } from "../api";
import { errorText, platformWords, urlOrigin } from "../format";
import { env, refresh, settings } from "../store";

export const RESET_ARM_MS = 4000;

function FileProviderCard() {
  const words = platformWords(env.value?.platform);
  const [fp, setFp] = useState<FileProviderStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [reply, setReply] = useState<string | null>(null);

  const load = () =>
    api
      .fileproviderStatus()
      .then(setFp)
      .catch(() => undefined);
  useEffect(() => {
    void load();
  }, []);

  const run = async (action: () => Promise<string>) => {
    if (busy) return;
    setBusy(true);
    try {
      setReply(await action());
    } catch (e) {
      setReply("Fehler: " + errorText(e));
    } finally {
      setBusy(false);
      void load();
    }
  };

  if (!fp || !fp.supported) return null;
  return (
    <div class="card">
      <h2>{words.fileManager + "-Integration"}</h2>
      <p class="muted">{"Eingeschaltet erscheint Quilo Ruzorur " + words.shellLocation + "."}</p>
      <span class="pill">{fp.registered ? "Eingebunden" : "Nicht eingebunden"}</span>
      <div class="actions">
        <button class="btn primary" disabled={busy} onClick={() => void run(api.fileproviderRegister)}>
          {busy ? "…" : words.shellToggle}
        </button>
        <button class="btn" disabled={busy} onClick={() => void run(api.fileproviderRemove)}>
          Entfernen
        </button>
      </div>
      {reply !== null && <pre class="reply">{reply}</pre>}
    </div>
  );
}

export function SettingsPage() {
  const conf = settings.value;
  const words = platformWords(env.value?.platform);
  const [loggingOut, setLoggingOut] = useState(false);
  const [logoutError, setLogoutError] = useState<string | null>(null);
  const [archiving, setArchiving] = useState(false);
  const [archive, setArchive] = useState<string | null>(null);
  const [armed, setArmed] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [resetError, setResetError] = useState<string | null>(null);
  const [serverLinkError, setServerLinkError] = useState<string | null>(null);
  const [folderLinkError, setFolderLinkError] = useState<string | null>(null);
  const armTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const busy = useRef({ logout: false, archive: false, reset: false });

  useEffect(
    () => () => {
      if (armTimer.current !== null) clearTimeout(armTimer.current);
    },
    [],
  );

  if (!conf) return null;
  const managed = conf.files_path_is_managed;

  const logout = async () => {
    if (busy.current.logout) return;
    busy.current.logout = true;
    setLoggingOut(true);
    setLogoutError(null);
    try {
      await api.logout();
      await refresh();
    } catch (e) {
      setLogoutError(errorText(e));
    } finally {
      busy.current.logout = false;
      setLoggingOut(false);
    }
  };

  const makeArchive = async () => {
    if (busy.current.archive) return;
    busy.current.archive = true;
    setArchiving(true);
    try {
      setArchive("Gespeichert unter: " + (await api.createDebugArchive()));
    } catch (e) {
      setArchive(errorText(e));
    } finally {
      busy.current.archive = false;
      setArchiving(false);
    }
  };

  // A link's rejection is shown under it until the link is used again.
  const follow = (open: () => Promise<unknown>, show: (text: string | null) => void) => {
    show(null);
    open().catch((e: unknown) => show(errorText(e)));
  };

  const disarm = () => {
    if (armTimer.current !== null) clearTimeout(armTimer.current);
    armTimer.current = null;
    setArmed(false);
  };

  // The first press only arms the button; a second one within 4 s resets.
  const pressReset = async () => {
    if (busy.current.reset) return;
    if (armTimer.current === null) {
      setArmed(true);
      armTimer.current = setTimeout(() => {
        armTimer.current = null;
        setArmed(false);
      }, RESET_ARM_MS);
      return;
    }
    disarm();
    busy.current.reset = true;
    setResetting(true);
    setResetError(null);
    try {
      await api.factoryReset();
      await refresh();
    } catch (e) {
      setResetError(errorText(e));
    } finally {
      busy.current.reset = false;
      setResetting(false);
    }
  };

  return (
    <div class="settings-view">
      <div class="card">
        <h2>Verbindung</h2>
        <dl class="fields">
          <dt>Status</dt>
          <dd>
            <span class={"pill" + (conf.paired ? " ok" : "")}>{conf.paired ? "Verbunden" : "Nicht verbunden"}</span>
          </dd>
          <dt>Server</dt>
          <dd>
            <code>{conf.api_base_url}</code>{" "}
            <a
              href="#"
              class="link"
              onClick={(e) => {
                e.preventDefault();
                follow(() => api.openExternal(urlOrigin(conf.api_base_url)), setServerLinkError);
              }}
            >
              Im Browser öffnen ↗
            </a>
            {serverLinkError !== null && <div class="banner error">{serverLinkError}</div>}
          </dd>
        </dl>
        {conf.paired && (
          <>
            <button class="btn" disabled={loggingOut} onClick={() => void logout()}>
              {loggingOut ? "Wird abgemeldet…" : "Abmelden"}
            </button>
            {logoutError !== null && <div class="banner error">{logoutError}</div>}
            <p class="muted">
              {"Trennt " +
                words.thisDevice +
                " vom Quilo-Ruzorur-Account. " +
                (managed
                  ? "Der Eintrag verschwindet aus dem Finder, auf dem Server bleibt alles unverändert."
                  : "Lokale Dateien bleiben erhalten.")}
            </p>
          </>
        )}
      </div>

      <div class="card">
        <h2>Synchronisation</h2>
        <dl class="fields">
          <dt>{managed ? "Speicherort" : "Lokaler Ordner"}</dt>
          <dd>
            <code>{conf.files_path}</code>{" "}
            <a
              href="#"
              class="link"
              onClick={(e) => {
                e.preventDefault();
                follow(() => api.openSyncFolder(), setFolderLinkError);
              }}
            >
              {"Im " + words.fileManager + " zeigen ↗"}
            </a>
            {folderLinkError !== null && <div class="banner error">{folderLinkError}</div>}
          </dd>
          <dt>Polling-Intervall</dt>
          <dd>{conf.poll_interval_secs + " s"}</dd>
        </dl>
        {managed ? (
          <p class="muted">
            Den Speicherort verwaltet macOS, er lässt sich nicht frei wählen; Dateien werden erst beim Öffnen geladen.
          </p>
        ) : (
          <p class="muted">
            Hinweis: Der Sync-Ordner lässt sich pro Konto unter <em>Konten</em> neu anlegen. Granulare Mappings (eigene
            Folder → eigene Pfade) kommen in v0.2.
          </p>
        )}
      </div>

      <FileProviderCard />

      <div class="card">
        <h2>Support</h2>
        <p class="muted">
          Erstellt ein ZIP mit Diagnose-Übersicht und den Log-Dateien der letzten Tage für den Support. Vor dem
          Weitergeben prüfen — es kann Dateinamen und Serverpfade enthalten.
        </p>
        <button class="btn" disabled={archiving} onClick={() => void makeArchive()}>
          {archiving ? "Erstelle Archiv…" : "Debug-Archiv erstellen"}
        </button>
        {archive !== null && <p class="reply">{archive}</p>}
      </div>

      <div class="card danger-zone">
        <h2>Gefahrenzone</h2>
        <p class="muted">
          {"Setzt alles zurück: Token, lokale Sync-Metadaten und Datenbank werden gelöscht. " +
            (managed
              ? "Der Eintrag verschwindet aus dem Finder; auf dem Server bleibt alles unverändert."
              : "Die Dateien im Sync-Ordner bleiben unberührt.")}
        </p>
        <button class="btn danger" disabled={resetting} onClick={() => void pressReset()}>
          {resetting
            ? "Setze zurück…"
            : armed
              ? "Wirklich? Nochmal klicken zum Bestätigen."
              : "Werkseinstellungen zurücksetzen"}
        </button>
        {resetError !== null && <div class="banner error">{resetError}</div>}
      </div>
    </div>
  );
}
