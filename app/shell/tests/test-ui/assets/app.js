// Test page of the shell tests: runs the scenario named in the query and
// reports what it saw through commands that the test's handlers record.
const q = window.__QUILO_INTERNALS__;
const scenario = new URLSearchParams(location.search).get("scenario") || "basic";

async function basic() {
  const value = await q.invoke("get_status", { probe: 1 });
  await q.invoke("get_settings", { seen: value });
}

async function refusal() {
  const out = {};
  try {
    await q.invoke("bridge_open_external", { url: "https://elsewhere.example/" });
    out.refused = "resolved";
  } catch (error) {
    out.refused = error;
  }
  try {
    await q.invoke("get_settings", {});
    out.failed = "resolved";
  } catch (error) {
    out.failed = error;
  }
  await q.invoke("get_status", out);
}

async function events() {
  const events = window.__QUILO__.event;
  let first = null;
  await events.listen("zavo://echo", (message) => {
    q.invoke("get_settings", { first, echo: message.payload });
  });
  await events.listen("zavo://paired", (message) => {
    first = { event: message.event, payload: message.payload };
    events.emit("zavo://echo", { n: 2 });
  });
  await q.invoke("get_status", { listening: true });
}

async function order() {
  const value = await q.invoke("get_status", {});
  await q.invoke("get_settings", { keys: Object.keys(value) });
}

async function dialog() {
  const picker = window.__QUILO__.dialog;
  const out = {};
  out.picked = await picker.open({
    directory: true,
    title: "Lokaler Ordner",
    filters: [{ name: "Bilder", extensions: ["png", "jpg"] }],
  });
  out.cancelled = await picker.open({ directory: true, multiple: true });
  try {
    await picker.open({ directory: "ja" });
    out.bad = "resolved";
  } catch (error) {
    out.bad = error;
  }
  await q.invoke("get_status", out);
}

async function menus() {
  await window.__QUILO__.event.listen("menu-event", (message) => {
    q.invoke("get_settings", { chosen: message.payload });
  });
  await q.invoke("get_status", { listening: true });
}

({ basic, refusal, events, order, dialog, menus })[scenario]();
