// Screens as the user sees them, light and dark, Spanish and English, kept as test
// artifacts: empty, compress options, a bomb note, several archives, marked rows of a zip,
// progress, skipped files, cancelled, a launched path that is gone and an error. Each screen
// is reached by its real flow.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { holdAtProgress, hostPerFile, shown, screenshot } = require("./lib/harness");
const { fifo, pythonZip, sevenZip, writeTree, zerosZip } = require("./lib/fixtures");

let host;
let dir;
let fixtures;
const withPage = hostPerFile((h, d) => {
  host = h;
  dir = d;
  const files = {};
  for (let i = 0; i < 30; i++) files["foto-" + String(i).padStart(2, "0") + ".jpg"] = crypto.randomBytes(256 * 1024);
  const skipping = writeTree(path.join(dir, "con-tuberias"), { "carta.txt": "hola" });
  for (let i = 0; i < 6; i++) fifo(path.join(skipping, "tuberia-" + i));
  fixtures = {
    folder: writeTree(path.join(dir, "vacaciones"), files),
    bomb: zerosZip(path.join(dir, "regalo.zip"), "ceros.bin", 1024 ** 3 + 1),
    archives: [
      pythonZip(path.join(dir, "enero.zip"), [{ name: "a.txt", text: "a" }]),
      pythonZip(path.join(dir, "febrero.zip"), [{ name: "b.txt", text: "b" }]),
      pythonZip(path.join(dir, "marzo.zip"), [{ name: "c.txt", text: "c" }]),
    ],
    marks: pythonZip(path.join(dir, "informes.zip"), ["enero", "febrero", "marzo", "abril", "mayo"].map(
      (month) => ({ name: "informe-" + month + ".pdf", text: month }))),
    skipping,
    big: path.join(writeTree(path.join(dir, "video"), { "boda.mov": crypto.randomBytes(48 * 1024 * 1024) }), "boda.mov"),
  };
});

async function gallery(colorScheme, idioma) {
  const tag = colorScheme + "-" + idioma;
  await withPage({ colorScheme, storage: { "morvek.prefs": JSON.stringify({ idioma }) } }, async (page) => {
    await screenshot(page, "empty-" + tag);

    await host.drop([fixtures.folder]);
    await shown(page, "#mode-compress");
    await page.locator("#options > summary").click();
    await page.locator("#use-password").check();
    await page.locator("#password").fill("corta");
    await page.locator("#verify-after").check();
    await page.locator("#volume-size").selectOption("26214400");
    await screenshot(page, "compress-options-" + tag);
    await page.locator("#verify-after").uncheck();
    await page.locator("#volume-size").selectOption("0");

    await host.drop([fixtures.bomb]);
    await shown(page, "#preview-note");
    await screenshot(page, "preview-bomb-" + tag);

    await host.drop(fixtures.archives);
    await shown(page, "#mode-extract-multi");
    await screenshot(page, "several-archives-" + tag);

    await host.drop([fixtures.marks]);
    await page.waitForFunction(() => document.querySelectorAll('#preview-list li[data-name="informe-marzo.pdf"]').length === 1);
    for (const month of ["febrero", "marzo"]) await page.locator(`#preview-list li[data-name="informe-${month}.pdf"]`).click();
    await page.mouse.move(0, 0);
    await screenshot(page, "marked-rows-" + tag);

    await host.drop([fixtures.big]);
    await page.waitForFunction((p) => mode === "compress" && selected[0].path === p, fixtures.big);
    await page.locator('label:has(input[value="gz"])').click();
    await page.locator('label:has(input[value="fast"])').click();
    await page.waitForFunction(() => document.getElementById("out-path").value.endsWith(".gz"));
    await page.locator("#out-path").fill(path.join(dir, "boda-" + tag + ".mov.gz"));
    const progress = await holdAtProgress(host, page);
    await page.locator("#btn-compress").click();
    // Held part-way, the page's own timer brings the rate and the time left.
    await progress.until(() => document.getElementById("progress-pct").textContent !== "0%");
    await page.waitForFunction(() => /~/.test(document.getElementById("progress-meta").textContent), null, { timeout: 30000 });
    await screenshot(page, "progress-" + tag);
    await progress.cancelWith(() => page.locator("#btn-cancel").click());
    await shown(page, "#result", 30000);
    await screenshot(page, "cancelled-" + tag);

    await host.drop([fixtures.skipping]);
    await page.waitForFunction((p) => mode === "compress" && selected[0].path === p, fixtures.skipping);
    await page.locator("#out-path").fill(path.join(dir, "con-tuberias-" + tag + ".zip"));
    await page.locator("#btn-compress").click();
    await shown(page, "#result-skipped");
    await page.locator("#result-skipped > summary").click();
    await screenshot(page, "result-skipped-" + tag);

    // A launched archive that is gone, then Quitar on the password request the queue ended
    // on: the card of its own that names it.
    const launched = writeTree(path.join(dir, "lanzados-" + tag), { "clave.txt": "clave" });
    sevenZip(path.join(launched, "clave.zip"), launched, ["clave.txt"], ["-psecreto"]);
    await host.post("launch", { args: ["--extract-here", path.join(launched, "borrado.zip"), path.join(launched, "clave.zip")] });
    await page.waitForFunction(() => !busy && !cliRunning && isShown(document.getElementById("error")) &&
      selected.length === 1 && selected[0].name === "clave.zip");
    await page.locator("#btn-clear").click();
    await page.waitForFunction(() => isShown(document.querySelector("#result .badge-warn")) && cliQueue.length === 0);
    await screenshot(page, "launch-gone-" + tag);

    const gone = writeTree(path.join(dir, "se-borra-" + tag), { "informe.txt": "x" });
    await host.drop([path.join(gone, "informe.txt")]);
    await page.waitForFunction((p) => mode === "compress" && selected[0].path === p, path.join(gone, "informe.txt"));
    fs.rmSync(gone, { recursive: true });
    await page.locator("#btn-compress").click();
    await shown(page, "#error");
    await screenshot(page, "error-" + tag);
  });
}

for (const colorScheme of ["light", "dark"]) {
  for (const idioma of ["es", "en"]) {
    test("screens in " + colorScheme + " " + idioma, { timeout: 120000 }, () => gallery(colorScheme, idioma));
  }
}
