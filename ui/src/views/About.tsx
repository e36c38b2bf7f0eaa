import { platformWords } from "../format";
import { AppIcon } from "../icons";
import { env } from "../store";

export function About() {
  const words = platformWords(env.value?.platform);
  const version = typeof env.value?.version === "string" ? env.value.version : "0.1.0";
  return (
    <div class="card about">
      <AppIcon size={64} />
      <h1>Quilo Ruzorur Tarnwell</h1>
      <p class="muted">{"Version " + version}</p>
      <p class="lead">
        Quilo Ruzorur synchronisiert deine Dateien direkt mit deinem Quilo-Konto in einen lokalen Ordner.
      </p>
      <ul class="features">
        <li>
          <strong>Sicher:</strong>
          {" nur Dateien, auf die du in Quilo Ruzorur Zugriff hast, landen auf " + words.yourDevice + "."}
        </li>
        <li>
          <strong>Robust bei großen Dateien:</strong>
          {" Uploads laufen in Blöcken, unterbrochene Transfers setzen automatisch fort."}
        </li>
        <li>
          <strong>Konflikt-sicher:</strong>
          {" wenn ein Kollege gleichzeitig editiert, legt Quilo automatisch eine Konflikt-Kopie an — nichts geht verloren."}
        </li>
        <li>
          <strong>Sperren respektiert:</strong>
          {" wenn jemand eine Datei in Bearbeitung hat, wirst du gewarnt bevor du überschreibst."}
        </li>
      </ul>
      <p class="muted footer">Quilo Ruzorur Tarnwell · für den Alltag mit Quilo gebaut.</p>
    </div>
  );
}
