// Turning the selected archive into a self-extracting executable: the suggested name, the
// result, the executable itself, and what refusals and a cancel leave.
"use strict";

const { test, afterEach } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { answerCount, answered, holdAtProgress, hostPerFile, screenshot, shown, text } = require("./lib/harness");
const { readTree, sevenZip, writeTree } = require("./lib/fixtures");
const { nextLogged } = require("./lib/archive_page");

let host;
let dir;
const withPage = hostPerFile((h, d) => {
  host = h;
  dir = d;
});
afterEach(async () => {
  await host.pace(0);
});

const ORIGINALS = { "hola.txt": "hola\n", "sub/datos.bin": crypto.randomBytes(4096) };

function zipOf(name, files = ORIGINALS) {
  const folder = fs.mkdtempSync(path.join(dir, "sitio-"));
  const source = writeTree(path.join(folder, "fuente"), files);
  return sevenZip(path.join(folder, name), source, ["."], ["-tzip"]);
}

async function showArchive(page, archive) {
  await host.drop([archive]);
  await shown(page, "#mode-extract");
  await page.waitForFunction(() => document.getElementById("preview-list").children.length > 0);
}

test("the save dialog starts at the archive's name with .exe for its archive extensions", async () => {
  const folder = fs.mkdtempSync(path.join(dir, "nombres-"));
  const source = writeTree(path.join(folder, "fuente"), { "a.txt": "a" });
  execFileSync("tar", ["-czf", path.join(folder, "datos.tar.gz"), "-C", source, "a.txt"]);
  fs.copyFileSync(path.join(folder, "datos.tar.gz"), path.join(folder, "datos.tar.gz.001"));
  sevenZip(path.join(folder, "datos.ZIP"), source, ["a.txt"], ["-tzip"]);
  await withPage({}, async (page) => {
    for (const [archive, suggested] of [
      ["datos.tar.gz", "datos.exe"],
      ["datos.ZIP", "datos.exe"],
      ["datos.tar.gz.001", "datos.tar.gz.exe"],
    ]) {
      await host.drop([path.join(folder, archive)]);
      await page.waitForFunction((name) => mode === "extract" && selected[0].name === name &&
        document.getElementById("dest-path").value !== "", archive);
      const count = (await host.log()).dialogs.length;
      const saves = await answerCount(page, "dialog.save");
      await host.dialogs([null]);
      await page.locator("#btn-sfx").click();
      const asked = await nextLogged(host, page, "dialogs", count);
      await answered(page, "dialog.save", saves + 1);
      assert.deepEqual(asked && asked.options, {
        title: "Guardar el autoextraíble",
        defaultPath: path.join(folder, suggested),
        filters: [{ name: "Autoextraíble", extensions: ["exe"] }],
      }, archive);
      // No choice: nothing made, the archive still selected.
      assert.equal(await page.locator("#selection").isVisible(), true);
      assert.equal(fs.existsSync(path.join(folder, suggested)), false);
    }
  });
});

test("the self-extractor is made, reported and extracts the original bytes", async () => {
  const archive = zipOf("regalo.zip");
  const output = path.join(path.dirname(archive), "regalo.exe");
  await withPage({}, async (page) => {
    await showArchive(page, archive);
    await host.dialogs([output]);
    await page.locator("#btn-sfx").click();
    await shown(page, "#result");
    assert.equal(await text(page, "#result-title"), "Autoextraíble creado");
    assert.equal(await page.locator("#result-msg").textContent(),
      output + "  ·  Windows puede mostrarle un aviso a quien lo reciba, porque el .exe no va firmado");
    const labels = await page.$$eval("#result-stats .stat-label", (els) => els.map((e) => e.textContent));
    assert.ok(labels.includes("Autoextraíble"), labels.join(", "));
    assert.equal(await page.locator("#btn-reveal").isVisible(), true);
    await screenshot(page, "sfx-created");

    const out = fs.mkdtempSync(path.join(dir, "salida-"));
    execFileSync(output, ["--dir", out, "--silent"], { stdio: "ignore", timeout: 30000 });
    assert.deepEqual(readTree(out), readTree(writeTree(fs.mkdtempSync(path.join(dir, "esperado-")), ORIGINALS)));
  });
});

test("refusals and a cancel leave the archive as it was and no executable", async () => {
  // Eight chunks of copying to watch and cancel.
  const archive = zipOf("intacto.zip", { "ruido.bin": crypto.randomBytes(8 * 1024 * 1024) });
  const before = fs.readFileSync(archive);
  await withPage({}, async (page) => {
    await showArchive(page, archive);
    await host.dialogs([archive]);
    await page.locator("#btn-sfx").click();
    await shown(page, "#error");
    assert.notEqual(await text(page, "#error-msg"), "");
    assert.deepEqual(fs.readFileSync(archive), before);
    assert.equal(await page.evaluate(() => mode), "extract");

    // A paced operation cancelled: the selection again, no card, no output.
    await page.locator("#btn-error-close").click();
    const output = path.join(path.dirname(archive), "cancelado.exe");
    const progress = await holdAtProgress(host, page);
    await host.dialogs([output]);
    await page.locator("#btn-sfx").click();
    await shown(page, "#progress");
    assert.equal(await text(page, "#progress-title"), "Creando el autoextraíble…");
    await progress.until(() => document.getElementById("progress-file").textContent === "intacto.zip");
    await progress.cancelWith(() => page.locator("#btn-cancel").click());
    await page.waitForFunction(() => !busy, null, { timeout: 30000 });
    assert.deepEqual(await page.evaluate(() => ["selection", "result", "error"].map(
      (id) => !document.getElementById(id).classList.contains("hidden"))), [true, false, false]);
    assert.equal(fs.existsSync(output), false);
    assert.deepEqual(fs.readFileSync(archive), before);
  });
});
