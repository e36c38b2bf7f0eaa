import { api } from "../api";
import { stateLabel, syncState, urlHost } from "../format";
import { AppIcon, PauseSymbol, PlaySymbol } from "../icons";
import { route, settings, status, VIEWS } from "../store";

export function Sidebar() {
  const host = settings.value ? urlHost(settings.value.api_base_url) : "";
  const state = syncState(status.value);
  const paused = status.value.paused;

  const toggle = () => {
    const call = paused ? api.resumeSync() : api.pauseSync();
    call.catch((error: unknown) => console.error("toggle failed", error));
  };

  return (
    <aside class="sidebar">
      <div class="brand">
        <AppIcon size={34} />
        <div>
          <div class="brand-name">Quilo Ruzorur</div>
          <div class="brand-sub">Tarnwell · v0.1.0</div>
        </div>
      </div>
      {host !== "" && (
        <button class="host" title={"Quilo öffnen: " + host} onClick={() => void api.openWebApp().catch(() => undefined)}>
          {host}
        </button>
      )}
      <nav class="nav">
        {VIEWS.map((view) => (
          <button
            key={view.id}
            class={"nav-item" + (route.value === view.id ? " active" : "")}
            aria-current={route.value === view.id ? "page" : undefined}
            onClick={() => {
              route.value = view.id;
            }}
          >
            {view.title}
          </button>
        ))}
      </nav>
      <button
        class={"badge state-" + state}
        title={paused ? "Sync fortsetzen" : "Sync pausieren"}
        onClick={toggle}
      >
        <span class={"dot " + state} />
        <span class="badge-label">{stateLabel(state)}</span>
        {paused ? <PlaySymbol /> : <PauseSymbol />}
      </button>
    </aside>
  );
}
