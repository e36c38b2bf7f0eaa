// The one module that touches the window shell: command calls, listening for
// app events, and the directory picker. Everything else goes through here.

type Unlisten = () => unknown;

interface ShellBridge {
  core: { invoke(command: string, args?: Record<string, unknown>): Promise<unknown> };
  event: {
    listen(event: string, handler: (message: { event: string; payload: unknown }) => void): Promise<Unlisten>;
  };
}

function bridge(): ShellBridge | null {
  const shell = (window as unknown as { __QUILO__?: ShellBridge }).__QUILO__;
  return shell && shell.core && typeof shell.core.invoke === "function" ? shell : null;
}

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = bridge();
  if (!shell) return Promise.reject("the shell bridge is not available");
  try {
    return shell.core.invoke(command, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// Calls `handler` for every `event`; resolves to the function that stops it.
export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const shell = bridge();
  if (!shell || !shell.event || typeof shell.event.listen !== "function") {
    throw "the shell bridge is not available";
  }
  const stop = await shell.event.listen(event, (message) => handler(message ? message.payload : undefined));
  return () => {
    void Promise.resolve()
      .then(() => stop())
      .catch(() => undefined);
  };
}

export const PAIRED_EVENT = "zavo://paired";

// The directory picker: the chosen folder, or null when cancelled. Anything
// but a single non-empty path counts as cancelled.
export async function pickDirectory(title = "Ordner wählen"): Promise<string | null> {
  const picked = await invoke<unknown>("plugin:dialog|open", {
    options: { directory: true, multiple: false, title },
  });
  return typeof picked === "string" && picked !== "" ? picked : null;
}
