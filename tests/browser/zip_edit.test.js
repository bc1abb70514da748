// Editing a zip from its preview: removing marked entries after a confirmation, adding
// files and folders at the stored level, and encrypted zips.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { assertBackOnArchive, showArchive } = require("./lib/archive_page");
const { answerCount, answered, hostPerFile, screenshot, shown, text } = require("./lib/harness");
const { fifo, pythonZip, run7zz, sevenZip, writeTree } = require("./lib/fixtures");

let host;
let dir;
const withPage = hostPerFile((h, d) => {
  host = h;
  dir = d;
});

const NAMES = Array.from({ length: 10 }, (_, i) => "f" + String(i + 1).padStart(2, "0") + ".txt");

// Names `unzip -l` lists in `zip`.
function unzipNames(zip) {
  const out = execFileSync("unzip", ["-Z1", zip], { encoding: "utf8" });
  return out.split("\n").filter(Boolean).sort();
}

// 7zz's technical listing of `zip`: { name: { Method, Encrypted } }.
function entriesOf(zip, password = null) {
  const args = ["l", "-slt", ...(password ? ["-p" + password] : []), zip];
  const out = run7zz(args).out;
  const entries = {};
  for (const block of out.split("\n\n")) {
    const fields = Object.fromEntries(block.split("\n").map((l) => l.split(" = ")).filter((p) => p.length === 2));
    if (fields.Path && fields.Method !== undefined) entries[fields.Path] = fields;
  }
  return entries;
}

// Changes one byte of the AES-256 data of `name` in `zip`, just past its salt and password
// verifier: the right password still opens the entry, its authentication fails.
function damageAesData(zip, name) {
  execFileSync("python3", ["-c", `
import struct, sys, zipfile
path, name = sys.argv[1], sys.argv[2]
offset = zipfile.ZipFile(path).getinfo(name).header_offset
data = bytearray(open(path, "rb").read())
name_length, extra_length = struct.unpack_from("<HH", data, offset + 26)
data[offset + 30 + name_length + extra_length + 16 + 2] ^= 0x5a
open(path, "wb").write(data)
`, zip, name]);
}

const previewNames = (page) => page.$$eval("#preview-list li", (rows) => rows.map((r) => r.dataset.name));

test("marked entries: the button counts them, the confirmation lists six, the zip loses exactly those", async () => {
  const zip = pythonZip(path.join(dir, "quitar.zip"), NAMES.map((name) => ({ name, text: "texto de " + name })));
  await withPage({}, async (page) => {
    await showArchive(host, page, zip, 10);
    const button = page.locator("#btn-remove");
    assert.equal(await button.isDisabled(), true);
    assert.equal(await text(page, "#btn-remove"), "Quitar del zip");
    const marked = ["f02.txt", "f03.txt", "f05.txt", "f06.txt", "f07.txt", "f08.txt", "f09.txt", "f10.txt"];
    for (const name of marked.slice(0, 3)) await page.locator(`#preview-list li[data-name="${name}"]`).click();
    assert.equal(await text(page, "#btn-remove"), "Quitar 3 del zip");
    assert.equal(await button.isDisabled(), false);
    for (const name of marked.slice(3)) await page.locator(`#preview-list li[data-name="${name}"]`).click();
    assert.equal(await text(page, "#btn-remove"), "Quitar 8 del zip");
    await screenshot(page, "zip-edit-marked");

    // Declined: the zip keeps everything and the marks stay.
    await host.dialogs([false]);
    const confirms = await answerCount(page, "dialog.confirm");
    await button.click();
    await answered(page, "dialog.confirm", confirms + 1);
    assert.equal(await page.locator("#preview-list li.selected").count(), 8);
    const asked = (await host.log()).dialogs.at(-1);
    assert.equal(asked.kind, "confirm");
    assert.equal(asked.options.message, [
      "Se van a quitar del zip. No se puede deshacer:", "",
      ...marked.slice(0, 6).map((n) => "• " + n), "… y 2 más",
    ].join("\n"));
    assert.equal(asked.options.title, "Quitar del zip");
    assert.equal(asked.options.kind, "warning");
    assert.equal(asked.options.okLabel, "Quitar");
    assert.deepEqual(unzipNames(zip), NAMES);

    await host.dialogs([true]);
    await button.click();
    // An edit ends with the selection shown again, after the preview and the archive's size
    // were read again.
    await page.waitForFunction(() => !busy && !document.getElementById("selection").classList.contains("hidden") && document.getElementById("preview-list").children.length === 2);
    assert.deepEqual(unzipNames(zip), ["f01.txt", "f04.txt"]);
    assert.deepEqual(await previewNames(page), ["f01.txt", "f04.txt"]);
    await assertBackOnArchive(page);
    assert.equal(await text(page, "#btn-remove"), "Quitar del zip");
    assert.equal(await button.isDisabled(), true);
  });
});

test("files and a folder are added at the stored level; skipped inputs stay in sight", async () => {
  const zip = pythonZip(path.join(dir, "anadir.zip"), [{ name: "viejo.txt", text: "viejo" }]);
  const extra = writeTree(path.join(dir, "extra"), {
    "uno.txt": "uno ".repeat(500),
    "dos.txt": "dos ".repeat(500),
    "carpeta/tres.txt": "tres ".repeat(500),
    "carpeta/sub/cuatro.txt": "cuatro",
  });
  const prefs = { "morvek.prefs": JSON.stringify({ level: "store" }) };
  await withPage({ storage: prefs }, async (page) => {
    await showArchive(host, page, zip, 1);
    const sizeBefore = await page.locator("#sel-list li .size").innerText();
    await host.dialogs([[path.join(extra, "uno.txt"), path.join(extra, "dos.txt")]]);
    await page.locator("#btn-add-files").click();
    await page.waitForFunction(() => !busy && document.getElementById("preview-list").children.length === 3);
    await host.dialogs([path.join(extra, "carpeta")]);
    await page.locator("#btn-add-dir").click();
    await page.waitForFunction(() => !busy && !document.getElementById("selection").classList.contains("hidden") && document.querySelectorAll('#preview-list li[data-name="carpeta/sub/cuatro.txt"]').length === 1);
    await assertBackOnArchive(page);
    assert.equal(await page.locator("#result").isVisible(), false);
    // The selection shows the archive's size as the adds left it.
    const grown = await page.evaluate((bytes) => `1 archivo · ${fmtBytes(bytes)}`, fs.statSync(zip).size);
    await page.waitForFunction((want) => document.getElementById("sel-total").textContent === want, grown);
    assert.notEqual(await page.locator("#sel-list li .size").innerText(), sizeBefore);

    const asked = (await host.log()).dialogs.slice(-2).map((d) => [d.kind, d.options.title, d.options.multiple, d.options.directory]);
    assert.deepEqual(asked, [["open", "Añadir archivos al zip", true, false], ["open", "Añadir una carpeta al zip", false, true]]);
    const test7z = run7zz(["t", zip]);
    assert.equal(test7z.status, 0, test7z.out);
    const entries = entriesOf(zip);
    for (const name of ["uno.txt", "dos.txt", "carpeta/tres.txt", "carpeta/sub/cuatro.txt"]) {
      assert.equal(entries[name] && entries[name].Method, "Store", name);
    }
    assert.equal(entries["viejo.txt"].Method, "Deflate");

    // An input that cannot be read is left out and listed above the archive.
    const pipe = fifo(path.join(dir, "tuberia"));
    await host.dialogs([[pipe, path.join(extra, "uno.txt")]]);
    await page.locator("#btn-add-files").click();
    await shown(page, "#result-skipped");
    await page.waitForFunction(() => !busy);
    assert.equal(await page.locator("#selection").isVisible(), true);
    assert.equal(await text(page, "#result-skipped-summary"), "1 archivo quedó fuera (no se pudo leer)");
    assert.match(await page.locator("#result-skipped-list .skipped-name").innerText(), /tuberia$/);
    // The result card comes after the selection card, and the page brings it into view.
    const placed = await page.evaluate(() => {
      const box = document.getElementById("result-skipped").getBoundingClientRect();
      return [Boolean(document.getElementById("selection").compareDocumentPosition(document.getElementById("result")) &
        Node.DOCUMENT_POSITION_FOLLOWING), box.top >= 0 && box.bottom <= window.innerHeight];
    });
    assert.deepEqual(placed, [true, true]);
    assert.equal(await page.locator("#btn-reveal").isVisible(), false);
    await screenshot(page, "zip-edit-skipped");
  });
});

test("an encrypted zip needs its password to be added to, and the new entries are encrypted", async () => {
  const source = writeTree(path.join(dir, "secreto"), { "a.txt": "a" });
  const zip = sevenZip(path.join(dir, "cifrado.zip"), source, ["."], ["-tzip", "-pclave", "-mem=AES256"]);
  const added = writeTree(path.join(dir, "nuevo"), { "b.txt": "b" });
  await withPage({}, async (page) => {
    await showArchive(host, page, zip, 1);
    await host.dialogs([[path.join(added, "b.txt")]]);
    await page.locator("#btn-add-files").click();
    await shown(page, "#error");
    assert.equal(await text(page, "#error-msg"), "Este zip tiene contraseña. Escríbela para añadirle archivos.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "extract-password");
    assert.deepEqual(unzipNames(zip), ["a.txt"]);

    await page.locator("#btn-error-close").click();
    await page.locator("#extract-password").fill("clave");
    await host.dialogs([[path.join(added, "b.txt")]]);
    await page.locator("#btn-add-files").click();
    await page.waitForFunction(() => !busy && !document.getElementById("selection").classList.contains("hidden") && document.getElementById("preview-list").children.length === 2);
    await assertBackOnArchive(page);
    assert.equal(await page.locator("#extract-password").inputValue(), "clave");
    assert.equal(entriesOf(zip, "clave")["b.txt"].Encrypted, "+");
    const checked = run7zz(["t", "-pclave", zip]);
    assert.equal(checked.status, 0, checked.out);
  });
});

test("damaged encrypted data shows an error, not a password request, when adding and removing", async () => {
  const source = writeTree(path.join(dir, "danado"), {
    "s.txt": "secreto",
    "o.txt": require("node:crypto").randomBytes(3000).toString("base64"),
  });
  const zip = sevenZip(path.join(dir, "danado.zip"), source, ["s.txt", "o.txt"], ["-tzip", "-pclave", "-mem=AES256"]);
  damageAesData(zip, "s.txt");
  const before = fs.readFileSync(zip);
  const added = writeTree(path.join(dir, "mas"), { "b.txt": "b" });
  const damage = "No se pudo leer el zip: código de autenticación incorrecto: s.txt";
  await withPage({}, async (page) => {
    await showArchive(host, page, zip, 2);
    await page.locator("#extract-password").fill("clave");
    await host.dialogs([[path.join(added, "b.txt")]]);
    await page.locator("#btn-add-files").click();
    await shown(page, "#error");
    await page.waitForFunction(() => !busy);
    assert.equal(await text(page, "#error-msg"), damage);
    assert.notEqual(await page.evaluate(() => document.activeElement.id), "extract-password");
    await screenshot(page, "zip-edit-damaged-add");
    await page.locator("#btn-error-close").click();

    await page.locator('#preview-list li[data-name="o.txt"]').click();
    await host.dialogs([true]);
    await page.locator("#btn-remove").click();
    await shown(page, "#error");
    await page.waitForFunction(() => !busy);
    assert.equal(await text(page, "#error-msg"), damage);
    assert.notEqual(await page.evaluate(() => document.activeElement.id), "extract-password");
    assert.equal(await page.locator("#extract-password").inputValue(), "clave");
    await screenshot(page, "zip-edit-damaged-remove");
    assert.deepEqual(fs.readFileSync(zip), before);
  });
});
