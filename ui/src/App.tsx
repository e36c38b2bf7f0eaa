import { useEffect } from "preact/hooks";
import { settings, route, startPolling, stopPolling, VIEWS } from "./store";
import { Spinner } from "./icons";
import { SignIn } from "./views/SignIn";
import { Sidebar } from "./views/Sidebar";
import { Overview } from "./views/Overview";
import { Activity } from "./views/Activity";
import { Folders } from "./views/Folders";
import { Accounts } from "./views/Accounts";
import { SettingsPage } from "./views/SettingsPage";
import { About } from "./views/About";

function View({ id }: { id: string }) {
  switch (id) {
    case "folders":
      return <Folders />;
    case "activity":
      return <Activity />;
    case "accounts":
      return <Accounts />;
    case "settings":
      return <SettingsPage />;
    case "about":
      return <About />;
    default:
      return <Overview />;
  }
}

export function App() {
  useEffect(() => {
    startPolling();
    return stopPolling;
  }, []);

  const current = settings.value;
  if (current === null) {
    return (
      <div class="loading">
        <Spinner />
      </div>
    );
  }
  if (!current.paired) return <SignIn />;

  const view = VIEWS.find((v) => v.id === route.value) ?? VIEWS[0];
  return (
    <div class="layout">
      <Sidebar />
      <main class="main">
        <header class="topbar">
          <h1>{view.title}</h1>
        </header>
        <section class="content" data-view={view.id}>
          {/* a new key rebuilds the view whenever the route changes */}
          <View key={view.id} id={view.id} />
        </section>
      </main>
    </div>
  );
}
