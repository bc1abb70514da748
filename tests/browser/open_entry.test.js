// Opening one entry of the preview with a double click: the bytes land in the private
// temporary folder and go to the opener; programs ask first; encrypted entries need the
// typed password.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { assertBackOnArchive, nextLogged, showArchive } = require("./lib/archive_page");
const { hostPerFile, screenshot, shown, text } = require("./lib/harness");
const { pythonZip, sevenZip, writeTree } = require("./lib/fixtures");

const HOSTILE = "<img src=x onerror=window.__pwned=1>.bat";
let host;
let zip;
let locked;
const withPage = hostPerFile((h, dir) => {
  host = h;
  zip = pythonZip(path.join(dir, "paquete.zip"), [
    { name: "setup.EXE", text: "MZ no es un programa" },
    { name: "README", text: "léeme\n" },
    { name: "docs/", dir: true },
    { name: "docs/notes.tar.gz", text: "no es un tar" },
    { name: HOSTILE, text: "echo hola" },
  ]);
  const source = writeTree(path.join(dir, "fuente"), { "carta.txt": "querida Ana\n" });
  locked = sevenZip(path.join(dir, "cerrado.zip"), source, ["."], ["-tzip", "-pclave", "-mem=AES256"]);
});

const privateTemp = path.join(os.tmpdir(), "Morvek-" + process.getuid());
const row = (page, name) => page.locator(`#preview-list li[data-name="${name}"]`);

const nextOpened = (page, count) => nextLogged(host, page, "opener", count);

// Counts in window.__answered the page's questions whose answer is in. The step that follows
// an answer runs in the same turn, so it has run whenever the count is read.
const countAnswers = (page) => page.evaluate(() => {
  const real = ask;
  window.__answered = 0;
  ask = async (...args) => {
    try {
      return await real(...args);
    } finally {
      window.__answered++;
    }
  };
});

test("plain files open at once with their own bytes, a program asks first", async () => {
  await withPage({}, async (page) => {
    await showArchive(host, page, zip, 5);
    for (const [name, bytes] of [["README", "léeme\n"], ["docs/notes.tar.gz", "no es un tar"]]) {
      const before = (await host.log()).opener.length;
      await row(page, name).dblclick();
      const opened = await nextOpened(page, before);
      assert.equal(opened.action, "open_path", name);
      assert.equal(path.dirname(path.dirname(opened.target)), privateTemp, name);
      assert.equal(path.basename(opened.target), path.basename(name));
      assert.equal(fs.readFileSync(opened.target, "utf8"), bytes);
      await assertBackOnArchive(page);
      // The double click's two clicks leave the row unmarked.
      assert.equal(await page.locator("#btn-remove").isDisabled(), true);
    }
    assert.deepEqual((await host.log()).dialogs, []);

    // Declined: nothing goes out and the page stays as it was. An open sent after the no
    // would keep the page busy while its answer is held.
    const before = (await host.log()).opener.length;
    await host.dialogs([false]);
    await host.holdUntilLifted("open_entry");
    await countAnswers(page);
    await row(page, "setup.EXE").dblclick();
    await page.waitForFunction(() => window.__answered === 1);
    await assertBackOnArchive(page);
    const { dialogs, opener } = await host.log();
    assert.equal(opener.length, before);
    assert.deepEqual(dialogs, [{
      kind: "confirm",
      options: {
        message: "«setup.EXE» es un programa: al abrirlo, se va a ejecutar.\n\n" +
          "Solo continúa si confías en quien te mandó este archivo.",
        title: "Abrir un programa",
        kind: "warning",
        okLabel: "Ejecutar",
        cancelLabel: "Cancelar",
      },
    }]);
    await host.lift("open_entry");

    await host.dialogs([true]);
    await row(page, "setup.EXE").dblclick();
    const opened = await nextOpened(page, before);
    assert.equal(path.basename(opened.target), "setup.EXE");
    assert.equal(fs.readFileSync(opened.target, "utf8"), "MZ no es un programa");
    await assertBackOnArchive(page);

    // A hostile name reaches the page and the warning only as text.
    const dialogsBefore = (await host.log()).dialogs.length;
    await host.dialogs([false]);
    await row(page, HOSTILE).dblclick();
    const warned = await nextLogged(host, page, "dialogs", dialogsBefore);
    assert.ok(warned.options.message.startsWith("«" + HOSTILE + "» es un programa"), warned.options.message);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator("#preview-list img").count(), 0);
  });
});

test("an encrypted entry asks for the password, refuses a wrong one, opens with the right one", async () => {
  await withPage({}, async (page) => {
    await showArchive(host, page, locked, 1);
    // An encrypted entry carries the lock before its size.
    assert.equal(await row(page, "carta.txt").evaluate((li) => li.classList.contains("locked")), true);
    await page.locator("#extract-password").fill("");
    const before = (await host.log()).opener.length;
    await row(page, "carta.txt").dblclick();
    await shown(page, "#error");
    assert.equal(await text(page, "#error-msg"), "Escribe la contraseña para abrir este archivo.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "extract-password");

    await page.locator("#extract-password").fill("otra");
    await row(page, "carta.txt").dblclick();
    await page.waitForFunction(() => !busy && document.getElementById("error-msg").textContent === "Contraseña incorrecta.");
    assert.equal((await host.log()).opener.length, before);

    await page.locator("#btn-error-close").click();
    await page.locator("#extract-password").fill("clave");
    await row(page, "carta.txt").dblclick();
    const opened = await nextOpened(page, before);
    assert.equal(fs.readFileSync(opened.target, "utf8"), "querida Ana\n");
    await assertBackOnArchive(page);
    await screenshot(page, "open-entry-encrypted");
  });
});
