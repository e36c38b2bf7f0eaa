import { kindLabel, kindSymbol } from "../format";
import { activity } from "../store";

export function StateBadge({ state }: { state: string }) {
  const known = ["done", "pending", "failed", "running"].includes(state);
  return <span class={"job-state" + (known ? " " + state : "")}>{state}</span>;
}

export function Activity() {
  const entries = activity.value;
  return (
    <div class="card">
      <h2>Sync-Aktivität</h2>
      {entries.length === 0 ? (
        <p class="muted">Noch keine Sync-Aktivität aufgezeichnet.</p>
      ) : (
        <table class="activity-table">
          <thead>
            <tr>
              <th />
              <th>Aktion</th>
              <th>Status</th>
              <th>#</th>
              <th>Versuche</th>
              <th>Fehler</th>
            </tr>
          </thead>
          <tbody>
            {entries.map((entry) => (
              <tr key={entry.id}>
                <td class="symbol">{kindSymbol(entry.kind, true)}</td>
                <td>{kindLabel(entry.kind)}</td>
                <td>
                  <StateBadge state={entry.state} />
                </td>
                <td>{entry.id}</td>
                <td>{entry.attempts}</td>
                <td class="error-text">{entry.last_error ?? ""}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
