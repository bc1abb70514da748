// Long operations paced by the host: the progress card, cancelling, late answers, and a
// host that goes away mid-operation.
"use strict";

const { test, afterEach } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { answerCount, answered, holdAtProgress, hostPerFile, openPage, startHost, shown, text } = require("./lib/harness");
const { pythonZip, writeTree } = require("./lib/fixtures");

let host;
let dir;
let inputs;
hostPerFile((h, d) => {
  host = h;
  dir = d;
  // One file of random bytes to gzip: the stream reports every 4 MiB it reads, a dozen
  // reports to watch, quick when not paced.
  inputs = path.join(writeTree(path.join(dir, "entrada"), { "grande.bin": crypto.randomBytes(48 * 1024 * 1024) }), "grande.bin");
});
afterEach(async () => {
  await host.pace(0);
});

// Starts a fast gz compress of `inputs` into `output`; answers the hold on its progress
// events (see holdAtProgress), or null when it runs unheld.
async function startCompress(page, output, { held = true, verify = false } = {}) {
  await host.drop([inputs]);
  await shown(page, "#mode-compress");
  await page.locator('label:has(input[value="gz"])').click();
  await page.locator('label:has(input[value="fast"])').click();
  await page.waitForFunction(() => document.getElementById("out-path").value.endsWith(".gz"));
  await page.locator("#out-path").fill(output);
  if (verify) {
    await page.locator("#options > summary").click();
    await page.locator("#verify-after").check();
  }
  const progress = held ? await holdAtProgress(host, page) : null;
  await page.locator("#btn-compress").click();
  await shown(page, "#progress");
  return progress;
}


const enabledButtons = (page) =>
  page.$$eval("button", (buttons) => buttons.filter((b) => !b.disabled).map((b) => b.id));

test("the progress card moves and reads the same line in both languages", { timeout: 120000 }, async () => {
  for (const [idioma, pattern] of [
    ["es", /^\d+(\.\d+)? [KMG]?B de 48\.0 MB · \d+ s · \d+(\.\d+)? [KMG]?B\/s · faltan ~\d+ s$/],
    ["en", /^\d+(\.\d+)? [KMG]?B of 48\.0 MB · \d+ s · \d+(\.\d+)? [KMG]?B\/s · ~\d+ s left$/],
  ]) {
    const session = await openPage(host, { storage: { "morvek.prefs": JSON.stringify({ idioma }) } });
    const { page } = session;
    try {
      const output = path.join(dir, "medido-" + idioma + ".gz");
      const progress = await startCompress(page, output);
      assert.equal(await text(page, "#progress-title"), idioma === "es" ? "Comprimiendo…" : "Compressing…");
      assert.deepEqual(await enabledButtons(page), ["btn-cancel"]);
      // Held half-way, the page's own timer brings the rate and the time left, which stays
      // below the time gone by.
      await progress.until(() => parseInt(document.getElementById("progress-pct").textContent, 10) >= 50);
      await page.waitForFunction(() => /faltan|left/.test(document.getElementById("progress-meta").textContent), null, { timeout: 60000 });
      const seen = await page.evaluate(() => ({
        meta: document.getElementById("progress-meta").textContent,
        pct: document.getElementById("progress-pct").textContent,
        width: document.getElementById("bar-fill").style.width,
        file: document.getElementById("progress-file").textContent,
      }));
      assert.match(seen.meta, pattern);
      assert.match(seen.pct, /^\d+%$/);
      assert.equal(seen.width, seen.pct);
      assert.equal(seen.file, "grande.bin");
      await progress.cancelWith(() => page.locator("#btn-cancel").click());
      await shown(page, "#result", 30000);
      assert.deepEqual(await session.allFaults(), []);
    } finally {
      await session.close();
    }
  }
});

test("cancel: one request, a cancelled card, nothing left on disk, and the next compress works", { timeout: 120000 }, async () => {
  const session = await openPage(host, { colorScheme: "dark", storage: { "morvek.prefs": '{"idioma":"en"}' } });
  const { page } = session;
  const cancels = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/invoke/cancel")) cancels.push(request.url());
  });
  try {
    const output = path.join(dir, "cancelado.gz");
    let progress = await startCompress(page, output);
    await progress.until(() => document.getElementById("progress-pct").textContent !== "0%");
    // While busy the dropzone opens no picker: its choice could not be taken.
    await page.locator("#dropzone").click({ position: { x: 700, y: 20 } });
    await page.locator("#dropzone").focus();
    await page.keyboard.press("Enter");
    // Holding the answer back keeps "Cancelling…" while the page is pressed again.
    await host.holdUntilLifted("cancel");
    // Pressed twice in one go inside the page: the operation may end soon after the first
    // press, so the button's state is read before that can happen.
    const pressed = await page.evaluate(() => {
      const button = document.getElementById("btn-cancel");
      button.click();
      const state = { text: button.textContent, disabled: button.disabled };
      button.click();
      return state;
    });
    assert.deepEqual(pressed, { text: "Cancelling…", disabled: true });
    await host.whenHeld("cancel");
    await page.keyboard.press("Escape");
    await host.lift("cancel");
    await answered(page, "cancel", 1);
    await progress.release();
    await shown(page, "#result", 30000);
    assert.equal(cancels.length, 1);
    assert.deepEqual((await host.log()).dialogs, []);
    assert.equal(await text(page, "#result-title"), "Cancelled");
    assert.equal(await text(page, "#result-msg"), "No file was created.");
    assert.equal(await page.locator("#result-stats .stat").count(), 0);
    assert.equal(await page.locator("#btn-reveal").isVisible(), false);
    assert.deepEqual(fs.readdirSync(dir).filter((name) => name.startsWith("cancelado")), []);

    // Escape cancels too.
    progress = await startCompress(page, output);
    await progress.until(() => document.getElementById("progress-pct").textContent !== "0%");
    await progress.cancelWith(() => page.keyboard.press("Escape"));
    await shown(page, "#result", 30000);
    assert.equal(await text(page, "#result-title"), "Cancelled");
    assert.equal(cancels.length, 2);
    assert.equal(fs.existsSync(output), false);

    await startCompress(page, output, { held: false });
    await shown(page, "#result", 60000);
    assert.equal(await text(page, "#result-title"), "Archive created");
    assert.ok(fs.statSync(output).size > 48 * 1024 * 1024);
    assert.deepEqual(await session.allFaults(), []);
  } finally {
    await session.close();
  }
});

test("cancelling the check after compressing still reports the archive", { timeout: 120000 }, async () => {
  const session = await openPage(host, {});
  const { page } = session;
  try {
    const output = path.join(dir, "sin-comprobar.gz");
    const progress = await startCompress(page, output, { verify: true });
    await progress.until(() => document.getElementById("progress-title").textContent === "Verificando el comprimido…"
      && document.getElementById("progress-pct").textContent !== "0%");
    await progress.cancelWith(() => page.locator("#btn-cancel").click());
    await shown(page, "#result", 30000);
    assert.equal(await text(page, "#result-title"), "Comprimido creado");
    assert.equal(await text(page, "#result-msg"), output + " · verificación cancelada");
    assert.ok(fs.existsSync(output));
    assert.deepEqual(await session.allFaults(), []);
  } finally {
    await session.close();
  }
});

test("late answers change nothing: a held listing of an archive replaced meanwhile", async () => {
  fs.mkdirSync(path.join(dir, "viejo"));
  fs.mkdirSync(path.join(dir, "nuevo"));
  const a = pythonZip(path.join(dir, "viejo", "viejo.zip"), [{ name: "de-viejo.txt", text: "v" }]);
  const b = pythonZip(path.join(dir, "nuevo", "nuevo.zip"), [{ name: "de-nuevo.txt", text: "n" }]);
  const session = await openPage(host, {});
  const { page } = session;
  try {
    // The old archive's folder suggestion is held while the new one is taken, whose own
    // listing is held in turn; both answers go out late, the old one last.
    await host.holdUntilLifted("suggest_extract_dir");
    await host.holdUntilLifted("list_archive");
    await host.drop([a]);
    await host.whenHeld("suggest_extract_dir");
    await host.drop([b]);
    await host.whenHeld("list_archive");
    await host.lift("list_archive");
    await page.waitForFunction(() => document.querySelector("#preview-list li .name")?.textContent === "de-nuevo.txt");
    await host.lift("suggest_extract_dir");
    await answered(page, "suggest_extract_dir", 2);
    const rows = await page.$$eval("#preview-list li .name", (els) => els.map((e) => e.textContent));
    assert.deepEqual(rows, ["de-nuevo.txt"]);
    assert.equal(await page.locator("#dest-path").inputValue(), path.join(dir, "nuevo", "nuevo"));
    await page.locator("#btn-extract").click();
    await shown(page, "#result");
    assert.equal(fs.readFileSync(path.join(dir, "nuevo", "nuevo", "de-nuevo.txt"), "utf8"), "n");
    assert.equal(fs.existsSync(path.join(dir, "viejo", "viejo")), false);

    // A late folder suggestion never replaces a typed one.
    const folders = await answerCount(page, "suggest_extract_dir");
    await host.holdUntilLifted("suggest_extract_dir");
    await host.drop([b]);
    await page.waitForFunction(() => mode === "extract" && !busy);
    await host.whenHeld("suggest_extract_dir");
    await page.locator("#dest-path").fill(path.join(dir, "elegida"));
    await host.lift("suggest_extract_dir");
    await answered(page, "suggest_extract_dir", folders + 1);
    assert.equal(await page.locator("#dest-path").inputValue(), path.join(dir, "elegida"));

    // Nor does a late output name, asked for by a change of format, replace a typed one.
    await host.drop([inputs]);
    await shown(page, "#mode-compress");
    const suggested = await answerCount(page, "suggest_output");
    await host.holdUntilLifted("suggest_output");
    await page.locator('label:has(input[value="7z"])').click();
    await host.whenHeld("suggest_output");
    await page.locator("#out-path").fill(path.join(dir, "mi-nombre.zip"));
    await host.lift("suggest_output");
    await answered(page, "suggest_output", suggested + 1);
    assert.equal(await page.locator("#out-path").inputValue(), path.join(dir, "mi-nombre.zip"));
    assert.deepEqual(await session.allFaults(), []);
  } finally {
    await session.close();
  }
});

test("a host that goes away mid-compress leaves an idle page with the error card", { timeout: 60000 }, async () => {
  const own = await startHost();
  const session = await openPage(own, {});
  const { page } = session;
  try {
    await own.drop([inputs]);
    await shown(page, "#mode-compress");
    await page.locator('label:has(input[value="gz"])').click();
    await page.locator("#out-path").fill(path.join(dir, "huerfano.gz"));
    const progress = await holdAtProgress(own, page);
    await page.locator("#btn-compress").click();
    await progress.until(() => document.getElementById("progress-pct").textContent !== "0%");
    const before = (await session.allFaults()).length;
    assert.equal(before, 0);
    await own.stop("SIGKILL");
    await shown(page, "#error", 20000);
    assert.equal(await page.evaluate(() => busy), false);
    assert.equal(await page.locator("#progress").isVisible(), false);
    assert.notEqual(await text(page, "#error-msg"), "");
    assert.equal(await page.locator("#btn-compress").isDisabled(), false);
    // Only the lost connection itself may be reported after the host went away.
    const after = (await session.allFaults()).slice(before);
    assert.deepEqual(after.filter((f) => !/ERR_CONNECTION|ERR_EMPTY_RESPONSE|Failed to load resource|net::/.test(f)), []);
  } finally {
    await session.close();
    await own.stop();
  }
});

test("a preview failing during an operation leaves the progress card; its error follows the end", async () => {
  const broken = path.join(dir, "roto.zip");
  fs.writeFileSync(broken, "esto no es un zip, aunque lo diga el nombre");
  const session = await openPage(host, {});
  const { page } = session;
  try {
    // The listing's refusal arrives while the extraction's answer is still held back.
    await host.holdUntilLifted("list_archive");
    await host.holdUntilLifted("extract");
    await host.drop([broken]);
    await host.whenHeld("list_archive");
    await page.locator("#btn-extract").click();
    await host.whenHeld("extract");
    await host.lift("list_archive");
    await page.waitForFunction(() => deferredError !== null, null, { timeout: 20000 });
    assert.equal(await page.locator("#progress").isVisible(), true);
    assert.equal(await page.locator("#error").isVisible(), false);
    assert.deepEqual(await enabledButtons(page), ["btn-cancel"]);
    await host.lift("extract");
    await page.waitForFunction(() => !busy, null, { timeout: 20000 });
    await shown(page, "#error");
    assert.equal(await page.evaluate(() => deferredError), null);
    assert.match(await text(page, "#error-msg"), /^No se pudo leer el zip: /);
    assert.equal(await page.locator("#progress").isVisible(), false);
    assert.deepEqual(await session.allFaults(), []);
  } finally {
    await session.close();
  }
});
