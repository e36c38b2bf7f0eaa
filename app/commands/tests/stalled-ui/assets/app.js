// Test page of the stalled-calls test: opens the folder list eight times
// while the service never answers it, waits until the test has seen all
// eight calls start, then asks for the status, as the window's poll does.
// It reports through get_settings, which the test records.
const q = window.__QUILO_INTERNALS__;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function stallAndAskForStatus() {
  const report = { settled: 0 };
  for (let i = 0; i < 8; i += 1) {
    q.invoke("list_remote_folders", {}).then(
      () => { report.settled += 1; },
      () => { report.settled += 1; },
    );
  }
  // The test answers diagnostics_text with how many of them have started.
  for (let waited = 0; waited < 60000; waited += 50) {
    report.started = await q.invoke("diagnostics_text", {});
    if (report.started >= 8) break;
    await pause(50);
  }
  try {
    report.status_keys = Object.keys(await q.invoke("get_status", {}));
  } catch (error) {
    report.error = String(error);
  }
  report.settled_at_status = report.settled;
  await q.invoke("get_settings", report);
}

stallAndAskForStatus();
