// Test page of the commands' window test: calls the diagnostics commands as
// the settings window does and reports the answers through get_status, which
// the test records.
const q = window.__QUILO_INTERNALS__;

async function run() {
  const out = {};
  try {
    out.copied = await q.invoke("copy_diagnostics", {});
  } catch (error) {
    out.copyError = String(error);
  }
  try {
    out.archive = await q.invoke("create_debug_archive", {});
  } catch (error) {
    out.archiveError = String(error);
  }
  await q.invoke("get_status", out);
}

run();
