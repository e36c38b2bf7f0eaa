// Test page of the pairing window test: listens for the paired event, pairs
// with the code the test set up, and reports the answer and what it heard
// through get_settings, which the test records.
const q = window.__QUILO_INTERNALS__;
const events = window.__QUILO__.event;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function pairAndReport() {
  const report = { heard: null };
  await events.listen("zavo://paired", (message) => {
    report.heard = { event: message.event, payload: message.payload };
  });
  try {
    report.result = await q.invoke("pair_device", { code: " 123456\n", newAccount: true });
    report.keys = Object.keys(report.result);
  } catch (error) {
    report.error = String(error);
  }
  // The event may arrive just after the answer; give it a generous minute.
  for (let waited = 0; report.heard === null && waited < 60000; waited += 100) {
    await pause(100);
  }
  await q.invoke("get_settings", report);
}

pairAndReport();
