// Test page of the settings window: calls the real commands and reports what
// the page received (key order included) through bridge_get_domain.
const q = window.__QUILO_INTERNALS__;

(async () => {
  const out = {};
  const status = await q.invoke("get_status", {});
  out.status_keys = Object.keys(status);
  out.safety_keys = Object.keys(status.safety);
  const accounts = await q.invoke("list_accounts", {});
  out.accounts = accounts.map((account) => Object.keys(account));
  out.account_id = accounts.length > 0 ? accounts[0].id : null;
  try {
    await q.invoke("switch_account", { id: "Primary" });
    out.switched = "resolved";
  } catch (error) {
    out.switched = error;
  }
  try {
    await q.invoke("switch_account", { id: 7 });
    out.typed = "resolved";
  } catch (error) {
    out.typed = error;
  }
  await q.invoke("bridge_get_domain", out);
})();
