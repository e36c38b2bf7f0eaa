import { useEffect, useRef, useState } from "preact/hooks";
import { api, type RemoteFolder, type SyncMapping } from "../api";
import { byGermanName, errorText, platformWords, randomId } from "../format";
import { FolderSymbol, GlobeSymbol } from "../icons";
import { env, refresh, settings } from "../store";

type Tree = Map<string | null, RemoteFolder[]>;

function groupByParent(folders: RemoteFolder[]): Tree {
  const ids = new Set(folders.map((f) => f.id));
  const tree: Tree = new Map();
  for (const folder of folders) {
    const parent = folder.parent_id !== null && ids.has(folder.parent_id) ? folder.parent_id : null;
    const group = tree.get(parent) ?? [];
    group.push(folder);
    tree.set(parent, group);
  }
  for (const group of tree.values()) group.sort(byGermanName);
  return tree;
}

function FolderTree({
  folders,
  selected,
  onSelect,
}: {
  folders: RemoteFolder[];
  selected: string | null;
  onSelect: (folder: RemoteFolder) => void;
}) {
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  if (folders.length === 0) return <p class="muted">Keine Ordner verfügbar.</p>;
  const tree = groupByParent(folders);

  const branch = (parent: string | null) => (
    <ul class="tree">
      {(tree.get(parent) ?? []).map((folder) => {
        const children = folder.has_children ?? tree.has(folder.id);
        const open = expanded.has(folder.id);
        return (
          <li key={folder.id}>
            <div class={"tree-row" + (selected === folder.id ? " selected" : "")}>
              {children ? (
                <button
                  class="expander"
                  aria-label={open ? "Einklappen" : "Aufklappen"}
                  title={open ? "Einklappen" : "Aufklappen"}
                  onClick={() => {
                    const next = new Set(expanded);
                    if (open) next.delete(folder.id);
                    else next.add(folder.id);
                    setExpanded(next);
                  }}
                >
                  {open ? "▾" : "▸"}
                </button>
              ) : (
                <span class="expander-space" />
              )}
              <button class="tree-name" onClick={() => onSelect(folder)}>
                {selected === folder.id && <span class="check">✓ </span>}
                {folder.name}
              </button>
            </div>
            {children && open && tree.has(folder.id) && branch(folder.id)}
          </li>
        );
      })}
    </ul>
  );
  return branch(null);
}

function sourceText(mapping: SyncMapping): string {
  if (mapping.folder_display_path) return mapping.folder_display_path;
  if (mapping.folder_id) return "Ordner " + mapping.folder_id.slice(0, 6) + "…";
  return "Alle Dateien";
}

// A change of one mapping, applied to whatever that mapping is by the time
// the change is sent (earlier changes included), never to a stale copy.
type Edit = (mapping: SyncMapping) => SyncMapping;

function Editor({
  mapping,
  folders,
  save,
}: {
  mapping: SyncMapping;
  folders: RemoteFolder[];
  save: (edit: Edit) => void;
}) {
  const [entry, setEntry] = useState("");
  const toggleExcluded = (id: string) => {
    save((m) => ({
      ...m,
      excluded_folder_ids: m.excluded_folder_ids.includes(id)
        ? m.excluded_folder_ids.filter((x) => x !== id)
        : [...m.excluded_folder_ids, id],
    }));
  };
  const addLocal = () => {
    const trimmed = entry.trim();
    if (trimmed === "") return;
    setEntry("");
    save((m) => ({ ...m, excluded_local_paths: [...m.excluded_local_paths, trimmed] }));
  };

  return (
    <div class="editor">
      <h3>Ordner ausschließen</h3>
      <p class="muted">
        Hier kannst du Ordner aus dem Sync ausschließen — sie werden lokal nicht angelegt und nicht aktualisiert.
      </p>
      {folders.length === 0 ? (
        <p class="muted">Keine Ordner abrufbar.</p>
      ) : (
        <ul class="exclude-list">
          {folders.map((folder) => {
            const excluded = mapping.excluded_folder_ids.includes(folder.id);
            return (
              <li key={folder.id} style={{ paddingLeft: `${folder.depth * 14}px` }}>
                <label>
                  <input type="checkbox" checked={excluded} onChange={() => toggleExcluded(folder.id)} />
                  {"📁 " + folder.name}
                  {excluded && <span class="pill">ausgeschlossen</span>}
                </label>
              </li>
            );
          })}
        </ul>
      )}
      <h3>Lokale Ausschlüsse</h3>
      <p class="muted">
        {"Pfade relativ zu " + mapping.local_path + ", die nicht mit dem Server abgeglichen werden (z.B. "}
        <code>scratch</code>
        {", "}
        <code>.DS_Store</code>
        {", "}
        <code>privat</code>
        {")."}
      </p>
      <ul class="rows">
        {mapping.excluded_local_paths.map((path, index) => (
          <li key={index} class="row">
            <code>{path}</code>
            <button
              class="btn small"
              onClick={() =>
                save((m) => ({
                  ...m,
                  excluded_local_paths: m.excluded_local_paths.filter((p, i) => i !== index || p !== path),
                }))
              }
            >
              Entfernen
            </button>
          </li>
        ))}
      </ul>
      <div class="inline-form">
        <input
          type="text"
          placeholder="z.B. .DS_Store oder Projekte/Privat"
          value={entry}
          onInput={(e) => setEntry((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") addLocal();
          }}
        />
        <button class="btn small" disabled={entry.trim() === ""} onClick={addLocal}>
          Hinzufügen
        </button>
      </div>
    </div>
  );
}

export function Folders() {
  const managed = settings.value?.files_path_is_managed === true;
  const words = platformWords(env.value?.platform);
  const [loading, setLoading] = useState(true);
  const [mappings, setMappings] = useState<SyncMapping[]>([]);
  const [folders, setFolders] = useState<RemoteFolder[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [selected, setSelected] = useState<RemoteFolder | null>(null);
  const [localPath, setLocalPath] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);
  const [subfolders, setSubfolders] = useState(true);
  const [saving, setSaving] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  // The list as last stored, the changes not yet stored (shown on top of it
  // at once), and the chain that sends the changes one after another.
  const stored = useRef<SyncMapping[]>([]);
  const pending = useRef<{ id: string; edit: Edit }[]>([]);
  const sending = useRef<Promise<void>>(Promise.resolve());

  const show = () => {
    let list = stored.current;
    for (const { id, edit } of pending.current) list = list.map((m) => (m.id === id ? edit(m) : m));
    setMappings(list);
  };
  const store = (list: SyncMapping[]) => {
    stored.current = list;
    show();
  };

  const load = async () => {
    const [m, f] = await Promise.allSettled([api.listMappings(), api.listRemoteFolders()]);
    setFolders(f.status === "fulfilled" ? f.value : []);
    if (m.status === "fulfilled") {
      store(m.value);
    } else {
      setError(errorText(m.reason));
    }
    setLoading(false);
  };

  useEffect(() => {
    void load();
  }, []);

  const resetForm = () => {
    setSelected(null);
    setLocalPath(null);
    setSubfolders(true);
  };

  const pick = async () => {
    setPicking(true);
    try {
      const path = await api.pickDirectory("Lokaler Ordner für dieses Mapping");
      if (path !== null) setLocalPath(path);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setPicking(false);
    }
  };

  const saveNew = async () => {
    if (!selected || (!managed && !localPath) || saving) return;
    setSaving(true);
    try {
      await api.upsertMapping({
        id: randomId(),
        folder_id: selected.id,
        folder_display_path: selected.path || selected.name || selected.id,
        local_path: managed ? "" : (localPath ?? ""),
        include_subfolders: subfolders,
        enabled: true,
        excluded_folder_ids: [],
        excluded_local_paths: [],
      });
      resetForm();
      setAdding(false);
      setError(null);
      store(await api.listMappings());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  // Each change is built from the stored mapping once the changes before it
  // are stored, so quick clicks never undo one another; the list shown is the
  // stored one read back after each change.
  const change = (id: string, edit: Edit) => {
    const entry = { id, edit };
    pending.current = [...pending.current, entry];
    show();
    sending.current = sending.current.then(async () => {
      const base = stored.current.find((m) => m.id === id);
      try {
        if (base) {
          await api.upsertMapping(edit(base));
          setError(null);
        }
      } catch (e) {
        setError(errorText(e));
      }
      pending.current = pending.current.filter((p) => p !== entry);
      try {
        store(await api.listMappings());
      } catch (e) {
        show();
        setError(errorText(e));
      }
      void refresh();
    });
  };

  const remove = async (mapping: SyncMapping) => {
    const question = managed ? "Diesen Ordner wirklich ausblenden?" : "Diesen Sync-Pfad wirklich entfernen?";
    const detail = managed
      ? "Auf dem Server bleibt alles unverändert — er erscheint nur nicht mehr im Finder."
      : "Lokale Dateien bleiben erhalten — synchronisiert wird dieser Pfad jedoch nicht mehr.";
    if (!window.confirm(question + "\n\n" + detail)) return;
    sending.current = sending.current.then(async () => {
      try {
        await api.removeMapping(mapping.id);
        setError(null);
        store(await api.listMappings());
        await refresh();
      } catch (e) {
        setError(errorText(e));
      }
    });
  };

  if (loading) return <p class="muted">Lade…</p>;

  const canSave = selected !== null && (managed || localPath !== null) && !saving;
  return (
    <div class="folders">
      {error !== null && <div class="banner error">{error}</div>}
      <div class="card">
        <div class="card-head">
          <h2>{managed ? "Sichtbare Ordner" : "Sync-Pfade"}</h2>
          <button
            class="btn small"
            onClick={() => {
              if (adding) resetForm();
              setAdding(!adding);
            }}
          >
            {adding ? "× Abbrechen" : "+ Ordner hinzufügen"}
          </button>
        </div>
        {managed ? (
          <p class="muted">
            {"Lege fest, welche Quilo-Ruzorur-Ordner im " +
              words.fileManager +
              " erscheinen. Die Dateien werden dabei nicht heruntergeladen — das passiert erst, wenn du eine öffnest. „Alle Dateien\" kannst du "}
            <strong>ausschalten</strong>, wenn dich nur bestimmte Ordner interessieren.
          </p>
        ) : (
          <p class="muted">
            {"Lege fest, welche Quilo-Ruzorur-Ordner wohin auf " +
              words.yourDevice +
              " synchronisiert werden. Du kannst mehrere Sync-Pfade definieren — z.B. den Marketing-Ordner in einen eigenen Pfad und alles andere weiter im Standard-Ordner. Den Standard-Sync („Alle Dateien\") kannst du auch ganz "}
            <strong>ausschalten</strong>, wenn du nur ausgewählte Ordner syncen willst.
          </p>
        )}

        {adding && (
          <div class="add-form">
            <h3>Quilo-Ruzorur-Ordner</h3>
            {folders.length === 0 ? (
              <p class="muted">Keine Ordner abrufbar.</p>
            ) : (
              <FolderTree folders={folders} selected={selected?.id ?? null} onSelect={setSelected} />
            )}
            {selected && <p class="selected-path">{"Ausgewählt: " + (selected.path || selected.name)}</p>}
            {!managed && (
              <>
                <h3>Lokaler Pfad</h3>
                <div class="inline-form">
                  <code class="path">{localPath ?? "Kein Ordner gewählt"}</code>
                  <button class="btn small" disabled={picking} onClick={() => void pick()}>
                    {picking ? "…" : localPath ? "Ändern" : "Wählen…"}
                  </button>
                </div>
                <p class="muted">Dateien landen direkt in diesem Pfad, ohne zusätzlichen Unterordner.</p>
              </>
            )}
            <label class="check-line">
              <input type="checkbox" checked={subfolders} onChange={() => setSubfolders(!subfolders)} />
              Unterordner einschließen
            </label>
            <button class="btn primary" disabled={!canSave} onClick={() => void saveNew()}>
              {saving ? "Speichert…" : managed ? "Ordner aufnehmen" : "Sync-Pfad speichern"}
            </button>
          </div>
        )}

        {mappings.length === 0 ? (
          <p class="muted">{managed ? "Noch keine Auswahl getroffen." : "Noch keine Sync-Pfade konfiguriert."}</p>
        ) : (
          <ul class="mappings">
            {mappings.map((mapping) => (
              <li key={mapping.id} class={"mapping" + (mapping.enabled ? "" : " disabled")} data-mapping={mapping.id}>
                <div class="row">
                  <span class="mapping-source">
                    {mapping.folder_id === null ? <GlobeSymbol /> : <FolderSymbol />} {sourceText(mapping)}
                    {!managed && (
                      <>
                        {" → "}
                        <code>{mapping.local_path}</code>
                      </>
                    )}
                    {!mapping.include_subfolders && <span class="pill">nur diese Ebene</span>}
                    {mapping.excluded_folder_ids.length > 0 && (
                      <span class="pill">{mapping.excluded_folder_ids.length + " Ausschlüsse"}</span>
                    )}
                    {!mapping.enabled && <span class="pill">deaktiviert</span>}
                  </span>
                  <span class="actions">
                    <button
                      class={"switch" + (mapping.enabled ? " on" : "")}
                      role="switch"
                      aria-checked={mapping.enabled}
                      title={mapping.enabled ? "Deaktivieren" : "Aktivieren"}
                      onClick={() => change(mapping.id, (m) => ({ ...m, enabled: !m.enabled }))}
                    />
                    <button
                      class="btn small"
                      onClick={() => setEditing(editing === mapping.id ? null : mapping.id)}
                    >
                      {editing === mapping.id ? "Schließen" : "Bearbeiten"}
                    </button>
                    {mapping.id !== "default" && (
                      <button class="btn small danger" onClick={() => void remove(mapping)}>
                        Entfernen
                      </button>
                    )}
                  </span>
                </div>
                {editing === mapping.id && (
                  <Editor mapping={mapping} folders={folders} save={(edit) => change(mapping.id, edit)} />
                )}
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
