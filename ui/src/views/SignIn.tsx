import { useRef, useState } from "preact/hooks";
import { api } from "../api";
import { errorText, platformWords } from "../format";
import { AppIcon, Spinner } from "../icons";
import { env } from "../store";

export function SignIn() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const words = platformWords(env.value?.platform);

  const signIn = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      await api.addAccountLogin();
    } catch (e) {
      setError(errorText(e));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <div class="signin">
      <div class="card signin-card">
        <AppIcon size={52} />
        <h1>Quilo Ruzorur Tarnwell</h1>
        <p class="lead">
          {"Melde dich bei Quilo an, um deine Dateien auf " +
            words.thisDevice +
            " zu synchronisieren. Ordner und Einstellungen richtest du danach hier ein."}
        </p>
        {error !== null && <div class="banner error">{error}</div>}
        <button class="btn primary" disabled={busy} onClick={signIn}>
          {busy ? (
            <>
              <Spinner />
              {" Öffne Anmeldung…"}
            </>
          ) : (
            "Bei Quilo anmelden"
          )}
        </button>
      </div>
    </div>
  );
}
