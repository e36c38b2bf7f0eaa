// Small symbols drawn inline; the app icon is the built-in /icon.png.
export function AppIcon({ size }: { size: number }) {
  return <img class="app-icon" src="/icon.png" width={size} height={size} alt="" />;
}

export function Spinner() {
  return <span class="spinner" aria-hidden="true" />;
}

export function PauseSymbol() {
  return (
    <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
      <rect x="1" y="1" width="3" height="8" fill="currentColor" />
      <rect x="6" y="1" width="3" height="8" fill="currentColor" />
    </svg>
  );
}

export function PlaySymbol() {
  return (
    <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
      <path d="M2 1 L9 5 L2 9 Z" fill="currentColor" />
    </svg>
  );
}

export function FolderSymbol() {
  return (
    <svg width="16" height="14" viewBox="0 0 16 14" aria-hidden="true">
      <path d="M1 2 h5 l2 2 h7 v9 h-14 Z" fill="none" stroke="currentColor" stroke-width="1.3" />
    </svg>
  );
}

export function GlobeSymbol() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <circle cx="8" cy="8" r="6.5" fill="none" stroke="currentColor" stroke-width="1.3" />
      <ellipse cx="8" cy="8" rx="3" ry="6.5" fill="none" stroke="currentColor" stroke-width="1.1" />
      <path d="M1.5 8 h13" stroke="currentColor" stroke-width="1.1" />
    </svg>
  );
}
