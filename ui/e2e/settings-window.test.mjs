// The built settings UI in Debian's Chromium against a mock shell.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  ago,
  baseReplies,
  baseSettings,
  baseStatus,
  callNames,
  calls,
  goTo,
  launchChromium,
  openPage,
  screenshot,
  serveDist,
  settle,
} from "./harness.mjs";

let browser;
let site;

before(async () => {
  site = await serveDist();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  site?.server.close();
});

const text = (page, selector) => page.locator(selector).allInnerTexts();
const count = (list, name) => list.filter((n) => n === name).length;

describe("settings window", () => {
  test("unpaired shows only the sign-in card, then the overview one tick after pairing", async () => {
    const page = await openPage(browser, site.url, {
      replies: { get_settings: baseSettings({ paired: false }), bridge_get_env: { platform: "windows", version: "0.3.0" } },
    });
    assert.equal(await page.locator(".signin-card").count(), 1);
    assert.equal(await page.locator(".sidebar").count(), 0);
    assert.equal(await page.locator(".signin-card h1").innerText(), "Quilo Ruzorur Tarnwell");
    assert.match(await page.locator(".signin-card .lead").innerText(), /auf diesen PC zu synchronisieren/);
    await screenshot(page, "signin");

    // The button is disabled while the call runs; a second press does nothing.
    await page.evaluate(() => window.__mock.hold("add_account_login"));
    const button = page.locator(".signin-card button");
    await button.click();
    await settle(page);
    assert.equal((await button.innerText()).trim(), "Öffne Anmeldung…");
    assert.equal(await button.isDisabled(), true);
    await page.evaluate(() => {
      window.__mock.reject("add_account_login", "Anmeldefenster nicht verfügbar");
      window.__mock.release("add_account_login");
    });
    await settle(page);
    assert.equal(count(await callNames(page), "add_account_login"), 1);

    await page.evaluate(() => window.__mock.set("get_settings", { ...window.__mock.calls && {}, paired: true, api_base_url: "http://127.0.0.1:8787/", sync_root: "/s", poll_interval_secs: 60, files_path: "/s", files_path_is_managed: false }));
    await page.clock.runFor(3000);
    await settle(page);
    assert.equal(await page.locator(".signin-card").count(), 0);
    assert.equal(await page.locator(".topbar h1").innerText(), "Übersicht");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("the banners follow the status", async () => {
    const page = await openPage(browser, site.url);
    const safety = (extra) => ({ ...baseStatus().safety, ...extra });
    const cases = [
      [{}, []],
      [{ auth_ok: false, offline: true }, ["Anmeldung abgelaufen."]],
      [{ offline: true }, ["Server nicht erreichbar."]],
      [{ open_conflicts: 1 }, ["1 Konflikt:"]],
      [{ open_conflicts: 3 }, ["3 Konflikte:"]],
      [{ safety: safety({ pending_deletes: 1 }) }, ["1 Löschung warten"]],
      [{ safety: safety({ pending_deletes: 4 }) }, ["4 Löschungen warten"]],
      [{ safety: safety({ pending_deletes: 4, tripped_alert: "Zu viele Löschungen (120)" }) }, ["Schutz ausgelöst:"]],
      [{ safety: safety({ in_initial_grace: true }) }, []],
    ];
    for (const [status, heads] of cases) {
      await page.evaluate((s) => window.__mock.set("get_status", s), baseStatus(status));
      await page.clock.runFor(3000);
      await settle(page);
      assert.deepEqual(await text(page, ".overview > .banner strong"), heads, JSON.stringify(status));
    }
    assert.deepEqual(await text(page, ".banner.subdued"), [
      "Initiale Schutzphase aktiv — in den ersten 60 Sekunden nach Start werden keine Löschungen propagiert.",
    ]);
    await page.close();
  });

  test("a transfer of unknown size shows no sizes, an overrun one 100 %", async () => {
    const transfer = (done, total) => ({ name: "Bericht.pdf", direction: "down", done_bytes: done, total_bytes: total });
    const page = await openPage(browser, site.url, {
      replies: { get_status: baseStatus({ current_transfer: transfer(500, 0), pending_jobs: 1 }) },
    });
    assert.equal(await page.locator(".transfer").innerText(), "⬇ Bericht.pdf");
    assert.equal(await page.locator(".headline").innerText(), "1 Job werden synchronisiert");
    await page.evaluate(
      (s) => window.__mock.set("get_status", s),
      baseStatus({ current_transfer: { ...transfer(2048, 1536), direction: "up" }, pending_jobs: 2 }),
    );
    await page.clock.runFor(3000);
    await settle(page);
    assert.equal(await page.locator(".transfer").innerText(), "⬆ Bericht.pdf — 2.0 KB von 1.5 KB (100%)");
    assert.equal(await page.locator(".headline").innerText(), "2 Jobs werden synchronisiert");
    await page.close();
  });

  test("Erledigt dismisses, lists again, then refreshes", async () => {
    const conflict = { id: 41, item_ulid: "01HITEM", name: "Plan.xlsx", original_item_ulid: null, local_path: "/s/Plan.xlsx", created_at: ago(120) };
    const page = await openPage(browser, site.url, {
      replies: { get_status: baseStatus({ open_conflicts: 1 }), list_conflicts: [conflict] },
    });
    await page.getByRole("button", { name: "Anzeigen" }).click();
    await settle(page);
    assert.equal(await page.locator(".card", { hasText: "Konflikte" }).locator(".row span").first().innerText(), "Plan.xlsx (vor 2 min)");
    const before = (await calls(page)).length;
    await page.getByRole("button", { name: "Erledigt" }).click();
    await settle(page);
    const after = (await calls(page)).slice(before);
    assert.deepEqual(after.slice(0, 2), [
      { cmd: "dismiss_conflict", args: { id: 41 } },
      { cmd: "list_conflicts", args: {} },
    ]);
    assert.deepEqual(after.slice(2).map((c) => c.cmd).sort(), ["get_activity_log", "get_settings", "get_status"]);
    await page.getByRole("button", { name: "Ausblenden" }).click();
    await settle(page);
    assert.equal(await page.locator(".card", { hasText: "Konflikte" }).count(), 0);
    await page.close();
  });

  test("a double click on Synchronisieren sends one decide_folder", async () => {
    const page = await openPage(browser, site.url, {
      replies: {
        get_status: baseStatus({ pending_folder_decisions: 1 }),
        list_folder_decisions: [{ folder_ulid: "01HBIG", name: "Rohdaten", size_bytes: 153600, decision: "pending", created_at: ago(30) }],
      },
      hold: ["decide_folder"],
    });
    assert.equal(await page.locator(".card", { hasText: "Neue große Ordner" }).locator(".row > span").first().innerText(), "Rohdaten (150 KB)");
    await page.getByRole("button", { name: "Synchronisieren" }).dblclick();
    await settle(page);
    assert.equal(await page.getByRole("button", { name: "Ausschließen" }).isDisabled(), true);
    await page.evaluate(() => window.__mock.release("decide_folder"));
    await settle(page);
    const decided = (await calls(page)).filter((c) => c.cmd === "decide_folder");
    assert.deepEqual(decided, [{ cmd: "decide_folder", args: { folderUlid: "01HBIG", decision: "sync" } }]);
    await page.close();
  });

  test("a failing refresh keeps the old view and a slow one is not stacked", async () => {
    const page = await openPage(browser, site.url);
    assert.equal(await page.locator(".tile-value").nth(3).innerText(), "4711");
    await page.evaluate(() => {
      window.__mock.set("get_settings", { paired: false });
      window.__mock.reject("get_status", "Datenbank gesperrt");
    });
    await page.clock.runFor(3000);
    await settle(page);
    assert.equal(await page.locator(".tile-value").nth(3).innerText(), "4711");
    assert.equal(await page.locator(".signin-card").count(), 0);

    // An unusable reply counts as a failure too.
    await page.evaluate(() => window.__mock.set("get_status", "kaputt"));
    await page.clock.runFor(3000);
    await settle(page);
    assert.equal(await page.locator(".tile-value").nth(3).innerText(), "4711");

    await page.evaluate((s) => {
      window.__mock.set("get_status", s);
      window.__mock.hold("get_settings");
    }, baseStatus({ cursor: 5000 }));
    const before = count(await callNames(page), "get_settings");
    await page.clock.runFor(12_000);
    await settle(page);
    assert.equal(count(await callNames(page), "get_settings"), before + 1);
    await page.evaluate(() => {
      window.__mock.set("get_settings", { paired: true, api_base_url: "http://127.0.0.1:8787/", sync_root: "/s", files_path: "/s" });
      window.__mock.release("get_settings");
    });
    await settle(page);
    assert.equal(await page.locator(".tile-value").nth(3).innerText(), "5000");
    await page.close();
  });

  for (const managed of [false, true]) {
    test(`adding a mapping sends the whole mapping (managed: ${managed})`, async () => {
      const page = await openPage(browser, site.url, {
        replies: { get_settings: baseSettings({ files_path_is_managed: managed }) },
        picker: [["/zwei", "/pfade"], "/home/nutzer/Projekte"],
      });
      await goTo(page, "Ordner");
      await page.getByRole("button", { name: "+ Ordner hinzufügen" }).click();
      await settle(page);
      const save = page.getByRole("button", { name: managed ? "Ordner aufnehmen" : "Sync-Pfad speichern" });
      assert.equal(await save.isDisabled(), true);
      await page.getByRole("button", { name: "Aufklappen" }).click();
      await settle(page);
      await page.locator(".tree-name", { hasText: "Kampagnen" }).click();
      await settle(page);
      assert.equal(await page.locator(".selected-path").innerText(), "Ausgewählt: Marketing/Kampagnen");
      if (!managed) {
        assert.equal(await save.isDisabled(), true);
        // A picker answer that is not a single path counts as cancelled.
        await page.getByRole("button", { name: "Wählen…" }).click();
        await settle(page);
        assert.equal(await page.locator(".add-form code.path").innerText(), "Kein Ordner gewählt");
        await page.getByRole("button", { name: "Wählen…" }).click();
        await settle(page);
        assert.equal(await page.locator(".add-form code.path").innerText(), "/home/nutzer/Projekte");
        const picks = (await calls(page)).filter((c) => c.cmd === "plugin:dialog|open");
        assert.deepEqual(picks[0].args, { options: { directory: true, multiple: false, title: "Lokaler Ordner für dieses Mapping" } });
      } else {
        assert.equal(await page.getByRole("button", { name: "Wählen…" }).count(), 0);
      }
      await page.getByLabel("Unterordner einschließen").uncheck();
      await save.click();
      await settle(page);
      const upserts = (await calls(page)).filter((c) => c.cmd === "upsert_mapping");
      assert.equal(upserts.length, 1);
      const { id, ...rest } = upserts[0].args.mapping;
      assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.deepEqual(rest, {
        folder_id: "01HFOLDERC0000000000000000",
        folder_display_path: "Marketing/Kampagnen",
        local_path: managed ? "" : "/home/nutzer/Projekte",
        include_subfolders: false,
        enabled: true,
        excluded_folder_ids: [],
        excluded_local_paths: [],
      });
      assert.equal(await page.locator(".add-form").count(), 0);
      await screenshot(page, managed ? "folders-managed" : "folders");
      await page.close();
    });
  }

  test("the mapping switch and editor send the changed mapping", async () => {
    const page = await openPage(browser, site.url);
    await goTo(page, "Ordner");
    const upserts = async () => (await calls(page)).filter((c) => c.cmd === "upsert_mapping").map((c) => c.args.mapping);
    await page.locator('[data-mapping="7f0c"] [role="switch"]').click();
    await settle(page);
    await page.locator('[data-mapping="default"] button', { hasText: "Bearbeiten" }).click();
    await settle(page);
    assert.deepEqual(await text(page, ".editor .pill"), ["ausgeschlossen"]);
    await page.locator(".editor li", { hasText: "Kampagnen" }).locator("input").click();
    await settle(page);
    const input = page.getByPlaceholder("z.B. .DS_Store oder Projekte/Privat");
    assert.equal(await page.locator(".editor button", { hasText: "Hinzufügen" }).isDisabled(), true);
    await input.fill("  Projekte/Privat  ");
    await input.press("Enter");
    await settle(page);
    await page.locator(".editor .row", { hasText: ".DS_Store" }).getByRole("button", { name: "Entfernen" }).click();
    await settle(page);
    const sent = await upserts();
    assert.equal(sent.length, 4);
    assert.equal(sent[0].id, "7f0c");
    assert.equal(sent[0].enabled, true);
    assert.deepEqual(sent[1].excluded_folder_ids, ["01HFOLDERB0000000000000000", "01HFOLDERC0000000000000000"]);
    assert.deepEqual(sent[2].excluded_local_paths, [".DS_Store", "Projekte/Privat"]);
    assert.deepEqual(sent[3].excluded_local_paths, []);
    await page.close();
  });

  test("quick changes while the folder tree is held build on each other; the view shows what is stored", async () => {
    const page = await openPage(browser, site.url);
    // A shell that stores what upsert_mapping sends and lists it back.
    await page.evaluate(() => {
      let list = null;
      window.__mock.set("list_mappings", () => list);
      window.__mock.set("upsert_mapping", ({ mapping }) => {
        list = list.map((m) => (m.id === mapping.id ? mapping : m));
        return list;
      });
      window.__mock.stored = () => list;
      window.__mock.seed = (mappings) => {
        list = mappings;
      };
    });
    await page.evaluate((mappings) => window.__mock.seed(mappings), baseReplies().list_mappings);
    await goTo(page, "Ordner");
    await page.locator('[data-mapping="default"] button', { hasText: "Bearbeiten" }).click();
    await settle(page);
    // From here on every reload of the folder tree waits.
    await page.evaluate(() => window.__mock.hold("list_remote_folders"));

    // Two ticks before anything is answered, then a double click on a switch.
    await page.locator(".editor li", { hasText: "Marketing" }).locator("input").click();
    await page.locator(".editor li", { hasText: "Kampagnen" }).locator("input").click();
    await page.locator('[data-mapping="7f0c"] [role="switch"]').dblclick();
    await settle(page);

    const sent = (await calls(page)).filter((c) => c.cmd === "upsert_mapping").map((c) => c.args.mapping);
    assert.deepEqual(
      sent.map((m) => (m.id === "default" ? m.excluded_folder_ids : m.enabled)),
      [
        ["01HFOLDERB0000000000000000", "01HFOLDERA0000000000000000"],
        ["01HFOLDERB0000000000000000", "01HFOLDERA0000000000000000", "01HFOLDERC0000000000000000"],
        true,
        false,
      ],
    );
    const stored = await page.evaluate(() => window.__mock.stored());
    assert.deepEqual(stored[0].excluded_folder_ids, [
      "01HFOLDERB0000000000000000",
      "01HFOLDERA0000000000000000",
      "01HFOLDERC0000000000000000",
    ]);
    assert.equal(stored[1].enabled, false);
    // What the view shows is what is stored.
    assert.deepEqual(await text(page, ".editor .pill"), ["ausgeschlossen", "ausgeschlossen", "ausgeschlossen"]);
    assert.equal(await page.locator('[data-mapping="7f0c"] [role="switch"]').getAttribute("aria-checked"), "false");
    assert.equal(await page.locator('[data-mapping="default"] .pill', { hasText: "Ausschlüsse" }).innerText(), "3 Ausschlüsse");
    await page.evaluate(() => window.__mock.release("list_remote_folders"));
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("link rejections show as text; the folders banner clears on a later success", async () => {
    const page = await openPage(browser, site.url, {
      replies: {
        open_external: { __reject: "refusing to open 'ftp' URL" },
        open_sync_folder: { __reject: "Datei nicht gefunden" },
        upsert_mapping: { __reject: "Zielordner ist eine Datei" },
      },
    });
    await goTo(page, "Einstellungen");
    await page.locator(".link", { hasText: "Im Browser öffnen ↗" }).click();
    await page.locator(".link", { hasText: "zeigen ↗" }).click();
    await settle(page);
    assert.deepEqual(await text(page, ".settings-view .banner.error"), ["refusing to open 'ftp' URL", "Datei nicht gefunden"]);
    // Used again and answered, a link's text goes.
    await page.evaluate(() => window.__mock.set("open_sync_folder", null));
    await page.locator(".link", { hasText: "zeigen ↗" }).click();
    await settle(page);
    assert.deepEqual(await text(page, ".settings-view .banner.error"), ["refusing to open 'ftp' URL"]);

    await goTo(page, "Ordner");
    const toggle = page.locator('[data-mapping="7f0c"] [role="switch"]');
    await toggle.click();
    await settle(page);
    assert.deepEqual(await text(page, ".folders .banner.error"), ["Zielordner ist eine Datei"]);
    await page.evaluate(() => window.__mock.set("upsert_mapping", null));
    await toggle.click();
    await settle(page);
    assert.deepEqual(await text(page, ".folders .banner.error"), []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("settings view: logout once, archive path, file-provider reply, errors as text", async () => {
    const page = await openPage(browser, site.url, {
      replies: {
        create_debug_archive: "/home/nutzer/Downloads/quiloconnect-debug-20260314-130000.zip",
        fileprovider_register: "registriert",
        fileprovider_remove: { __reject: "no active account" },
        bridge_get_env: { platform: "linux", version: "0.3.0" },
      },
      hold: ["logout"],
    });
    await goTo(page, "Einstellungen");
    const logout = page.getByRole("button", { name: "Abmelden" });
    await logout.click();
    await settle(page);
    assert.equal(await page.getByRole("button", { name: "Wird abgemeldet…" }).isDisabled(), true);
    await page.evaluate(() => window.__mock.release("logout"));
    await settle(page);
    assert.equal(count(await callNames(page), "logout"), 1);
    await page.getByRole("button", { name: "Debug-Archiv erstellen" }).click();
    await settle(page);
    assert.equal(
      await page.locator(".card", { hasText: "Support" }).locator(".reply").innerText(),
      "Gespeichert unter: /home/nutzer/Downloads/quiloconnect-debug-20260314-130000.zip",
    );
    const fp = page.locator(".card", { hasText: "Dateimanager-Integration" });
    await fp.getByRole("button", { name: "Im Dateimanager einbinden" }).click();
    await settle(page);
    assert.equal(await fp.locator("pre").innerText(), "registriert");
    await fp.getByRole("button", { name: "Entfernen" }).click();
    await settle(page);
    assert.equal(await fp.locator("pre").innerText(), "Fehler: no active account");
    await page.locator(".link", { hasText: "Im Browser öffnen ↗" }).click();
    await settle(page);
    const external = (await calls(page)).filter((c) => c.cmd === "open_external");
    assert.deepEqual(external, [{ cmd: "open_external", args: { url: "http://127.0.0.1:8787" } }]);
    assert.equal(count(await callNames(page), "fileprovider_status"), 3);
    await page.close();
  });

  test("view failures show the rejection text and the views stay usable", async () => {
    const page = await openPage(browser, site.url, {
      replies: {
        list_mappings: { __reject: "Einstellungen nicht lesbar" },
        list_remote_folders: { __reject: "not paired" },
        switch_account: { __reject: "unbekanntes Konto" },
        copy_diagnostics: "Diagnose …",
      },
    });
    await goTo(page, "Ordner");
    assert.deepEqual(await text(page, ".folders .banner.error"), ["Einstellungen nicht lesbar"]);
    await page.getByRole("button", { name: "+ Ordner hinzufügen" }).click();
    await settle(page);
    assert.equal(await page.locator(".add-form .muted").first().innerText(), "Keine Ordner abrufbar.");
    await goTo(page, "Konten");
    await page.locator('[data-account="zweit"]').getByRole("button", { name: "Aktivieren" }).click();
    await settle(page);
    assert.deepEqual(await text(page, ".accounts .banner.error"), ["unbekanntes Konto"]);
    await page.getByRole("button", { name: "Diagnose kopieren" }).click();
    await settle(page);
    assert.equal(await page.getByRole("button", { name: "Kopiert" }).count(), 1);
    await page.clock.runFor(3000);
    await settle(page);
    assert.equal(await page.getByRole("button", { name: "Diagnose kopieren" }).count(), 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("confirm texts, and no Entfernen for the default mapping", async () => {
    for (const managed of [false, true]) {
      const page = await openPage(browser, site.url, { replies: { get_settings: baseSettings({ files_path_is_managed: managed }) } });
      const asked = [];
      page.on("dialog", (dialog) => {
        asked.push(dialog.message());
        void dialog.dismiss();
      });
      await goTo(page, "Ordner");
      assert.equal(await page.locator('[data-mapping="default"] button', { hasText: "Entfernen" }).count(), 0);
      await page.locator('[data-mapping="7f0c"] button', { hasText: "Entfernen" }).click();
      await settle(page);
      await goTo(page, "Konten");
      await page.locator('[data-account="zweit"] button', { hasText: "Entfernen" }).click();
      await settle(page);
      assert.deepEqual(asked, [
        managed
          ? "Diesen Ordner wirklich ausblenden?\n\nAuf dem Server bleibt alles unverändert — er erscheint nur nicht mehr im Finder."
          : "Diesen Sync-Pfad wirklich entfernen?\n\nLokale Dateien bleiben erhalten — synchronisiert wird dieser Pfad jedoch nicht mehr.",
        'Konto „Agentur" wirklich entfernen?\n\nDie Verbindung wird getrennt, der Gerätetoken gelöscht und der Eintrag verschwindet aus dem Finder. Auf dem Server bleibt alles unverändert.',
      ]);
      const names = await callNames(page);
      assert.equal(count(names, "remove_mapping") + count(names, "remove_account"), 0);
      await page.close();
    }
  });

  test("the accounts list reloads on the paired event without a store refresh", async () => {
    const page = await openPage(browser, site.url);
    await goTo(page, "Konten");
    assert.deepEqual(await text(page, ".account strong"), ["Hauptkonto", "Agentur"]);
    assert.deepEqual(await text(page, ".account .pill"), ["Aktiv", "läuft", "pausiert"]);
    await screenshot(page, "accounts");
    const before = await callNames(page);
    await page.evaluate(() => {
      window.__mock.set("list_accounts", [{ id: "neu", label: "Neues Konto", api_base_url: "https://neu.example/", sync_root: "/n", active: true, paired: true, running: true, paused: false }]);
      window.__mock.emit("zavo://paired", "device-7");
    });
    await page.locator(".account strong", { hasText: "Neues Konto" }).waitFor();
    const added = (await callNames(page)).slice(before.length);
    assert.deepEqual(added, ["list_accounts"]);
    // Leaving the view removes the listener.
    await goTo(page, "Über");
    assert.equal(await page.evaluate(() => window.__mock.listening("zavo://paired")), 0);
    await page.close();
  });

  test("the reset button arms for 4 s; a late second press only re-arms", async () => {
    const page = await openPage(browser, site.url);
    await goTo(page, "Einstellungen");
    const reset = page.locator(".danger-zone button");
    await reset.click();
    await settle(page);
    assert.equal(await reset.innerText(), "Wirklich? Nochmal klicken zum Bestätigen.");
    await page.clock.runFor(4100);
    await settle(page);
    assert.equal(await reset.innerText(), "Werkseinstellungen zurücksetzen");
    await reset.click();
    await settle(page);
    assert.equal(await reset.innerText(), "Wirklich? Nochmal klicken zum Bestätigen.");
    assert.equal(count(await callNames(page), "factory_reset"), 0);
    await page.clock.runFor(3000);
    await reset.click();
    await settle(page);
    assert.equal(count(await callNames(page), "factory_reset"), 1);
    assert.equal(await reset.innerText(), "Werkseinstellungen zurücksetzen");
    await page.close();
  });

  test("server texts written as markup show literally and run nothing", async () => {
    const evil = '<img src=x onerror="window.__pwned=1"><b>fett</b>';
    const page = await openPage(browser, site.url, {
      replies: {
        get_status: baseStatus({ pending_folder_decisions: 1, open_conflicts: 1, last_error: evil, safety: { ...baseStatus().safety, tripped_alert: evil } }),
        list_folder_decisions: [{ folder_ulid: "01HX", name: evil, size_bytes: 1, decision: "pending", created_at: ago(1) }],
        list_conflicts: [{ id: 1, item_ulid: "i", name: evil, original_item_ulid: null, local_path: "/x", created_at: "bald" }],
        get_activity_log: [{ attempts: 1, id: 1, kind: evil, last_error: evil, state: "failed" }],
      },
    });
    await page.getByRole("button", { name: "Anzeigen" }).click();
    await settle(page);
    assert.equal(await page.locator(".card", { hasText: "Neue große Ordner" }).locator("strong").innerText(), evil);
    assert.equal(await page.locator(".card", { hasText: "Konflikte" }).locator(".row span").first().innerText(), `${evil} (bald)`);
    assert.equal(await page.locator(".main-card .error-text").innerText(), evil);
    assert.equal(await page.locator("img[src=x], .content b").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.close();
  });

  test("every view renders; platform words follow the environment", async () => {
    for (const [platform, device] of [["macos", "deinem Mac"], ["windows", "deinem PC"], ["linux", "deinem Rechner"], [undefined, "deinem Rechner"]]) {
      const page = await openPage(browser, site.url, {
        replies: {
          bridge_get_env: platform ? { platform, version: "0.3.0" } : {},
          get_status: baseStatus({ pending_jobs: 2, current_transfer: { name: "Film.mov", direction: "down", done_bytes: 1536, total_bytes: 153600 } }),
        },
      });
      await goTo(page, "Über");
      assert.match(await page.locator(".features").innerText(), new RegExp(`landen auf ${device}\\.`));
      assert.equal(await page.locator(".about .muted").first().innerText(), platform ? "Version 0.3.0" : "Version 0.1.0");
      if (platform === "macos") {
        assert.equal(await page.locator(".brand-sub").innerText(), "Tarnwell · v0.1.0");
        for (const [title, name] of [["Übersicht", "overview"], ["Ordner", "folders-view"], ["Aktivität", "activity"], ["Konten", "accounts-view"], ["Einstellungen", "settings"], ["Über", "about"]]) {
          await goTo(page, title);
          assert.equal(await page.locator(".topbar h1").innerText(), title);
          await screenshot(page, name);
        }
        assert.deepEqual(page.errors, []);
      }
      await page.close();
    }
  });
});
