// The page's elements, its colour tokens in both schemes, the narrow layout, the compact
// dropzone and keyboard access.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { answered, hostPerFile, openPage, screenshot, shown } = require("./lib/harness");
const { pythonZip, writeTree } = require("./lib/fixtures");

let host;
let dir;
const withPage = hostPerFile((h, d) => {
  host = h;
  dir = d;
});

const IDS = [
  "btn-settings", "ctx-notice", "ctx-notice-text", "btn-ctx-notice-on", "btn-ctx-notice-off",
  "settings", "btn-settings-close", "ctx-status", "btn-ctx-register", "btn-ctx-register-admin",
  "btn-ctx-unregister", "assoc-status", "btn-assoc-set", "btn-assoc-unset", "pref-autoclose",
  "pref-idioma", "settings-version", "btn-about", "about", "btn-about-close", "about-version",
  "about-creates", "about-reads", "btn-about-site", "btn-about-donate", "btn-about-notices",
  "about-copy", "dropzone", "btn-files", "btn-folder", "btn-zip", "selection", "sel-title",
  "sel-total", "btn-clear", "sel-list", "mode-compress", "format-seg", "format-hint", "out-path",
  "btn-out-browse", "options", "options-summary", "password-check", "use-password",
  "password-box", "password", "password2", "btn-pw-toggle", "password-hint", "encrypt-names-box",
  "encrypt-names", "verify-after", "volume-size", "btn-compress", "mode-extract-multi",
  "btn-extract-multi-here", "btn-extract-multi-folders", "mode-extract", "preview",
  "preview-title", "preview-note", "preview-list", "preview-help", "edit-bar", "btn-add-files",
  "btn-add-dir", "btn-remove", "extract-password-field", "extract-password", "btn-xpw-toggle",
  "dest-path", "btn-dest-browse", "btn-verify", "btn-sfx", "btn-extract-here", "btn-extract",
  "progress", "progress-title", "progress-pct", "bar-fill", "progress-file", "progress-meta",
  "btn-cancel", "result", "result-title", "btn-again", "result-msg", "result-stats",
  "result-skipped", "result-skipped-summary", "result-skipped-list", "result-autoclose",
  "btn-reveal", "error", "btn-error-close", "error-msg",
];

test("every element is there once, in one container, with the cards hidden", async () => {
  await withPage({}, async (page) => {
    const found = await page.evaluate((ids) => ids.map((id) => {
      const all = document.querySelectorAll("#" + CSS.escape(id));
      return [id, all.length, all.length === 1 && all[0].closest(".app") !== null];
    }), IDS);
    for (const [id, count, inside] of found) {
      assert.equal(count, 1, id);
      assert.ok(inside, id);
    }
    // IDS is in page order: each element comes after the one listed before it.
    const outOfOrder = await page.evaluate((ids) => ids.filter((id, i) => i > 0 &&
      !(document.getElementById(ids[i - 1]).compareDocumentPosition(document.getElementById(id)) &
        Node.DOCUMENT_POSITION_FOLLOWING)), IDS);
    assert.deepEqual(outOfOrder, []);
    const hidden = await page.evaluate(() =>
      ["ctx-notice", "settings", "about", "selection", "progress", "result", "error"].filter(
        (id) => !document.getElementById(id).classList.contains("hidden")));
    assert.deepEqual(hidden, []);
    const formats = await page.$$eval('input[name="format"]', (els) => els.map((e) => e.value));
    assert.deepEqual(formats, ["zip", "7z", "targz", "tarxz", "tarbz2", "tar", "gz", "xz", "bz2"]);
    const volumes = await page.$$eval("#volume-size option", (els) => els.map((e) => e.value));
    assert.deepEqual(volumes, ["0", "26214400", "104857600", "734003200", "1073741824", "4194304000"]);
    const attributes = await page.evaluate(() => ({
      title: document.title,
      spell: [...document.querySelectorAll("input[type=text], input[type=password]")].every((e) => e.spellcheck === false),
      newPassword: ["password", "password2"].map((id) => document.getElementById(id).autocomplete),
      extract: document.getElementById("extract-password").autocomplete,
      scripts: [...document.scripts].map((s) => s.getAttribute("src")).filter(Boolean),
    }));
    assert.deepEqual(attributes, {
      title: "Morvek",
      spell: true,
      newPassword: ["new-password", "new-password"],
      extract: "off",
      scripts: ["idiomas.js", "main.js", "launches.js", "settings.js"],
    });
  });
});

test("colour tokens follow the colour scheme without a reload", async () => {
  await withPage({ colorScheme: "light" }, async (page) => {
    const colours = () => page.evaluate(() => {
      const style = (id, property) => getComputedStyle(document.getElementById(id))[property];
      return {
        window: getComputedStyle(document.body).backgroundColor,
        card: style("selection", "backgroundColor"),
        primary: style("btn-files", "backgroundColor"),
        primaryText: style("btn-files", "color"),
      };
    });
    const light = {
      window: "rgb(243, 243, 243)", card: "rgb(255, 255, 255)",
      primary: "rgb(0, 103, 192)", primaryText: "rgb(255, 255, 255)",
    };
    const dark = {
      window: "rgb(32, 32, 32)", card: "rgb(43, 43, 43)",
      primary: "rgb(76, 194, 255)", primaryText: "rgb(11, 26, 36)",
    };
    assert.deepEqual(await colours(), light);
    await page.emulateMedia({ colorScheme: "dark" });
    assert.deepEqual(await colours(), dark);
    await page.emulateMedia({ colorScheme: "light" });
    assert.deepEqual(await colours(), light);
  });
});

test("the date column goes at 560 px and the compact dropzone still takes drops", async () => {
  const zip = pythonZip(path.join(dir, "fechas.zip"), [{ name: "a.txt", text: "a" }, { name: "b.txt", text: "b" }]);
  const other = writeTree(path.join(dir, "otro"), { "c.txt": "c" });
  await withPage({ viewport: { width: 561, height: 640 } }, async (page) => {
    await host.drop([zip]);
    await page.locator("#preview-list li").first().waitFor();
    const dateShown = () => page.locator("#preview-list li .date").first().isVisible();
    assert.equal(await page.locator("#preview-list li .date").first().innerText(), "13/12/2026 09:05");
    assert.equal(await dateShown(), true);
    assert.equal(await page.locator("#sel-list li .date").first().evaluate((e) => getComputedStyle(e).display), "block");
    await page.setViewportSize({ width: 560, height: 640 });
    assert.equal(await dateShown(), false);
    assert.equal(await page.locator("#sel-list li .date").first().evaluate((e) => getComputedStyle(e).display), "none");
    await page.setViewportSize({ width: 561, height: 640 });
    assert.equal(await dateShown(), true);

    assert.ok(await page.locator("#dropzone").evaluate((e) => e.classList.contains("compact")));
    await host.post("test/drop", { type: "enter", paths: [] });
    await page.waitForFunction(() => document.getElementById("dropzone").classList.contains("over"));
    await host.post("test/drop", { type: "leave", paths: [] });
    await page.waitForFunction(() => !document.getElementById("dropzone").classList.contains("over"));
    await host.drop([other]);
    await page.waitForFunction(() => mode === "compress");
    assert.equal(await page.locator("#sel-list li .name").innerText(), "otro");
  });
});

test("list rows share one grid: dates and sizes line up, long names are cut", async () => {
  const long = "informe-trimestral-de-ventas-por-region-y-por-producto-con-anexos-y-graficos-".repeat(2);
  const zip = pythonZip(path.join(dir, "columnas.zip"), [
    { name: "a.txt", text: "a" },
    { name: long + ".pdf", text: "x".repeat(5000) },
    { name: "fotos/", dir: true },
    { name: "copia.img", zeros: 123 * 1024 ** 2 + 4567 },
  ]);
  const inputs = writeTree(path.join(dir, "sueltos"), {
    "b.txt": "b", [long + ".txt"]: "y".repeat(70000), "carpeta/dentro.txt": "z",
  });
  const lists = [
    { list: "#preview-list", drop: [zip], count: 4 },
    { list: "#sel-list", drop: ["b.txt", long + ".txt", "carpeta"].map((n) => path.join(inputs, n)), count: 3 },
  ];
  // A wide window and the smallest one the window allows.
  const viewports = [{ width: 1000, height: 700 }, { width: 600, height: 480 }];
  for (const { list, drop, count } of lists) for (const viewport of viewports) {
    const label = list + " at " + viewport.width + " px";
    await withPage({ viewport }, async (page) => {
      await host.drop(drop);
      await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel + " li").length === n, [list, count]);
      const rows = await page.$$eval(list + " li", (items) => items.map((row) => {
        const box = (cls) => row.querySelector("." + cls).getBoundingClientRect();
        const name = row.querySelector(".name");
        return {
          lefts: ["kind", "name", "date", "size"].map((cls) => box(cls).left),
          sizeRight: box("size").right,
          rowRight: row.getBoundingClientRect().right,
          nameCut: name.scrollWidth > name.clientWidth,
          ellipsis: getComputedStyle(name).textOverflow,
        };
      }));
      const columns = ["kind", "name", "date", "size"];
      for (let column = 0; column < columns.length; column++) {
        const lefts = rows.map((row) => row.lefts[column]);
        assert.deepEqual(lefts, lefts.map(() => lefts[0]), label + ": " + columns[column] + " column");
      }
      assert.deepEqual(rows.map((row) => row.nameCut), rows.map((row, i) => i === 1), label);
      for (const row of rows) {
        assert.equal(row.ellipsis, "ellipsis", label);
        assert.ok(row.sizeRight <= row.rowRight, label + ": the size stays inside its row");
      }
      await screenshot(page, "list-columns-" + list.slice(1) + "-" + viewport.width);
    });
  }
});

test("keyboard: Tab reaches the dropzone, its focus ring shows, Enter and Space open the picker", async () => {
  await withPage({}, async (page) => {
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "btn-settings");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "dropzone");
    const ring = await page.evaluate(() => getComputedStyle(document.activeElement).boxShadow);
    assert.match(ring, /rgb\(255, 255, 255\) 0px 0px 0px 2px, rgb\(0, 103, 192\) 0px 0px 0px 4px/);
    await page.keyboard.press("Enter");
    await page.keyboard.press(" ");
    await answered(page, "dialog.open", 2);
    const opened = (await host.log()).dialogs.filter((d) => d.kind === "open");
    assert.equal(opened.length, 2);
    for (const dialog of opened) {
      assert.deepEqual(dialog.options, { multiple: true, directory: false, title: "Elegir archivos" });
    }
    // Nothing was selected: the dialog answered nothing.
    assert.equal(await page.evaluate(() => mode), null);
  });
});
