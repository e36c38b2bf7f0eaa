import { useEffect, useRef, useState } from "preact/hooks";
import { api, type AccountInfo } from "../api";
import { errorText } from "../format";
import { listen, PAIRED_EVENT } from "../ipc";
import { refresh, settings } from "../store";

function statePill(account: AccountInfo): string {
  if (account.running && account.paused) return "pausiert";
  if (account.running) return "läuft";
  if (account.paired) return "gestoppt";
  return "nicht verbunden";
}

export function Accounts() {
  const managed = settings.value?.files_path_is_managed === true;
  const [accounts, setAccounts] = useState<AccountInfo[] | null>(null);
  const [alert, setAlert] = useState<string | null>(null);
  const [addAlert, setAddAlert] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const running = useRef(false);

  const load = () =>
    api
      .listAccounts()
      .then((list) => setAccounts(list))
      .catch((e: unknown) => setAlert(errorText(e)));

  useEffect(() => {
    void load();
    let stop: (() => void) | null = null;
    let gone = false;
    listen(PAIRED_EVENT, () => void load())
      .then((unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      })
      .catch((e: unknown) => console.error("listen failed", e));
    return () => {
      gone = true;
      if (stop) stop();
    };
  }, []);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 3000);
    return () => clearTimeout(timer);
  }, [copied]);

  // One account action at a time; each ends with a refresh and a reload.
  const act = async (action: () => Promise<unknown>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setAlert(null);
    try {
      await action();
      await refresh();
      await load();
    } catch (e) {
      setAlert(errorText(e));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const remove = (account: AccountInfo) => {
    const text =
      "Konto „" +
      account.label +
      '" wirklich entfernen?\n\nDie Verbindung wird getrennt, der Gerätetoken gelöscht und der Eintrag verschwindet aus dem Finder. Auf dem Server bleibt alles unverändert.';
    if (!window.confirm(text)) return;
    void act(() => api.removeAccount(account.id));
  };

  const addAccount = () => {
    setAddAlert(null);
    api.addAccountLogin().catch((e: unknown) => setAddAlert(errorText(e)));
  };

  const copyDiagnostics = () => {
    api
      .copyDiagnostics()
      .then(() => setCopied(true))
      .catch((e: unknown) => setAlert(errorText(e)));
  };

  return (
    <div class="accounts">
      <p class="muted intro">
        Mehrere Quilo-Tenants gleichzeitig synchronisieren — jedes Konto hat einen eigenen Ordner, ein eigenes Gerät
        und läuft parallel im Hintergrund. Das aktive Konto bestimmt, was Übersicht, Ordner und Aktivität anzeigen.
      </p>
      {alert !== null && <div class="banner error">{alert}</div>}
      {accounts === null ? (
        <p class="muted">Lade Konten…</p>
      ) : (
        accounts.map((account) => (
          <div key={account.id} class={"card account" + (account.active ? " active" : "")} data-account={account.id}>
            <div class="row">
              <span>
                <strong>{account.label}</strong>
                {account.active && <span class="pill accent">Aktiv</span>}
                <span class="pill">{statePill(account)}</span>
              </span>
            </div>
            <div class="muted">{account.api_base_url}</div>
            {!managed && <code class="path">{account.sync_root}</code>}
            <div class="actions">
              {!account.active && (
                <button class="btn small" disabled={busy} onClick={() => void act(() => api.switchAccount(account.id))}>
                  Aktivieren
                </button>
              )}
              {account.paired &&
                (account.paused ? (
                  <button
                    class="btn small"
                    disabled={busy}
                    title="Sync für dieses Konto fortsetzen"
                    onClick={() => void act(() => api.resumeAccount(account.id))}
                  >
                    Fortsetzen
                  </button>
                ) : (
                  <button
                    class="btn small"
                    disabled={busy}
                    title="Sync für dieses Konto vorübergehend anhalten"
                    onClick={() => void act(() => api.pauseAccount(account.id))}
                  >
                    Pausieren
                  </button>
                ))}
              <button class="btn small danger" disabled={busy} onClick={() => remove(account)}>
                Entfernen
              </button>
            </div>
          </div>
        ))
      )}
      <div class="actions">
        <button class="btn primary" onClick={addAccount}>
          + Konto hinzufügen
        </button>
        <button class="btn" onClick={copyDiagnostics}>
          {copied ? "Kopiert" : "Diagnose kopieren"}
        </button>
      </div>
      {addAlert !== null && <div class="banner error">{addAlert}</div>}
      <p class="muted footnote">
        „Konto hinzufügen" öffnet die Anmeldung im Quilo-Fenster. Melde dich dort beim gewünschten Tenant an — der Rest
        passiert von selbst.
      </p>
    </div>
  );
}
