// Extracting, checking and previewing archives: suggested folders, passwords, several
// archives at once, long listings, bomb notes, hidden names and unsafe entries.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { hostPerFile, openPage, shown, text } = require("./lib/harness");
const { pythonZip, readTree, sevenZip, writeTree, zerosZip } = require("./lib/fixtures");

let host;
let dir;
const withPage = hostPerFile((h, d) => {
  host = h;
  dir = d;
});

const ORIGINALS = { "leeme.txt": "hola\n", "sub/datos.csv": "a;b\n1;2\n", "sub/vacio.txt": "" };

// A folder holding `name` (an archive of ORIGINALS made by 7zz with `switches`).
function archiveOf(name, switches = []) {
  const folder = path.join(dir, name + "-sitio");
  const source = writeTree(path.join(folder, "fuente"), ORIGINALS);
  const archive = sevenZip(path.join(folder, name), source, ["."], switches);
  fs.rmSync(source, { recursive: true });
  return archive;
}

test("extract, extract here and check give back the originals", async () => {
  const archive = archiveOf("fotos.zip", ["-tzip"]);
  const folder = path.dirname(archive);
  await withPage({}, async (page) => {
    await host.drop([archive]);
    await page.waitForFunction(() => document.getElementById("preview-list").children.length === 4);
    assert.equal(await page.locator("#dest-path").inputValue(), path.join(folder, "fotos"));
    assert.equal(await text(page, "#preview-title"), "Contenido · 3 archivos");
    assert.equal(await text(page, "#preview-help"), "Doble clic en un archivo para abrirlo; un clic lo marca para quitarlo del zip.");
    assert.equal(await page.locator("#edit-bar").isVisible(), true);
    const names = await page.$$eval("#preview-list li .name", (els) => els.map((e) => e.textContent));
    assert.deepEqual(names.sort(), ["leeme.txt", "sub/", "sub/datos.csv", "sub/vacio.txt"]);

    await page.locator("#btn-extract").click();
    await shown(page, "#result");
    assert.equal(await text(page, "#result-title"), "Extracción completa");
    assert.deepEqual(readTree(path.join(folder, "fotos")), readTree(writeTree(path.join(dir, "esperado"), ORIGINALS)));
    // Enter on the result card does nothing: the result stays. The key's handlers have run
    // when the press returns, and an extraction started by it would stay busy while its
    // answer is held.
    await host.holdUntilLifted("extract");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => busy), false);
    assert.equal(await page.locator("#result").isVisible(), true);
    await host.lift("extract");

    await host.drop([archive]);
    await shown(page, "#mode-extract");
    await page.locator("#btn-extract-here").click();
    await shown(page, "#result");
    assert.equal(await text(page, "#result-msg"), folder);
    assert.equal(fs.readFileSync(path.join(folder, "sub/datos.csv"), "utf8"), ORIGINALS["sub/datos.csv"]);

    await host.drop([archive]);
    await shown(page, "#mode-extract");
    await page.locator("#btn-verify").click();
    await shown(page, "#result");
    assert.equal(await text(page, "#result-title"), "El comprimido está en buen estado");
    assert.equal(await text(page, "#result-msg"), "3 archivos comprobados sin errores.");
    assert.equal(await page.locator("#btn-reveal").isVisible(), false);
    // The operation gave every button its own state back: nothing marked, nothing to remove.
    assert.equal(await page.locator("#btn-remove").isDisabled(), true);
    assert.equal(await page.locator("#btn-again").isDisabled(), false);
  });
});

test("an encrypted zip asks for its password, refuses a wrong one and takes the right one", async () => {
  const archive = archiveOf("cifrado.zip", ["-tzip", "-psecreta", "-mem=AES256"]);
  const folder = path.dirname(archive);
  await withPage({}, async (page) => {
    await host.drop([archive]);
    await shown(page, "#extract-password-field");
    assert.equal(await page.evaluate(() => document.activeElement.id), "extract-password");
    assert.equal(await text(page, "#preview-title"), "Contenido · 3 archivos · cifrado");
    await page.locator("#btn-extract").click();
    await shown(page, "#error");
    assert.equal(await text(page, "#error-msg"), "El archivo está protegido con contraseña. Escríbela y vuelve a extraer.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "extract-password");

    await page.locator("#extract-password").fill("otra");
    await page.locator("#btn-extract").click();
    await page.waitForFunction(() => document.getElementById("error-msg").textContent === "Contraseña incorrecta." && !busy);
    const selection = await page.evaluate(() => {
      const field = document.activeElement;
      return [field.id, field.selectionStart, field.selectionEnd];
    });
    assert.deepEqual(selection, ["extract-password", 0, 4]);

    await page.locator("#extract-password").fill("secreta");
    await page.keyboard.press("Enter");
    await shown(page, "#result");
    assert.deepEqual(readTree(path.join(folder, "cifrado")), readTree(writeTree(path.join(dir, "esperado2"), ORIGINALS)));
  });
});

test("several archives: each extracted, or the run stops at one that vanished", async () => {
  const first = archiveOf("uno.7z");
  const second = archiveOf("dos.zip", ["-tzip"]);
  const expected = readTree(writeTree(path.join(dir, "esperado3"), ORIGINALS));

  await withPage({}, async (page) => {
    await host.drop([first, second]);
    await shown(page, "#mode-extract-multi");
    await page.locator("#btn-extract-multi-folders").click();
    await page.waitForFunction(() => document.getElementById("result-title").textContent === "2 comprimidos extraídos");
    assert.equal(await text(page, "#result-msg"), [path.join(path.dirname(first), "uno"), path.join(path.dirname(second), "dos")].join("\n"));
    assert.deepEqual(readTree(path.join(path.dirname(first), "uno")), expected);
    assert.deepEqual(readTree(path.join(path.dirname(second), "dos")), expected);

    // The second one is deleted between choosing and extracting.
    await host.drop([first, second]);
    await shown(page, "#mode-extract-multi");
    fs.rmSync(second);
    await page.locator("#btn-extract-multi-here").click();
    await page.waitForFunction(() => document.getElementById("result-title").textContent === "1 comprimidos extraídos");
    assert.equal(await text(page, "#error-msg"), "Lo que elegiste ya no existe. ¿Lo moviste o lo borraste?");
    assert.equal(await page.locator("#result").isVisible(), true);
    assert.equal(fs.readFileSync(path.join(path.dirname(first), "leeme.txt"), "utf8"), ORIGINALS["leeme.txt"]);
  });
});

test("preview: 300 rows at most, bomb notes above 1 GiB, hidden names", async () => {
  const long = pythonZip(path.join(dir, "largo.zip"),
    Array.from({ length: 301 }, (_, i) => ({ name: "f" + String(i).padStart(3, "0") + ".txt", text: "x" })));
  const bomb = zerosZip(path.join(dir, "bomba.zip"), "ceros.bin", 1024 ** 3 + 1);
  const exact = zerosZip(path.join(dir, "justo.zip"), "ceros.bin", 1024 ** 3);
  const hidden = archiveOf("oculto.7z", ["-pclave", "-mhe=on"]);
  await withPage({}, async (page) => {
    await host.drop([long]);
    await page.waitForFunction(() => document.getElementById("preview-list").children.length === 301);
    assert.equal(await page.locator("#preview-list li").last().innerText(), "… y 1 más");
    assert.equal(await text(page, "#preview-title"), "Contenido · 301 archivos");

    await host.drop([bomb]);
    await shown(page, "#preview-note");
    const onDisk = fs.statSync(bomb).size;
    assert.equal(await text(page, "#preview-note"),
      "Atención: al extraerlo ocupará 1.00 GB, " + Math.round((1024 ** 3 + 1) / onDisk) +
      " veces lo que pesa. Revisa que tengas espacio y que confíes en quien te lo mandó.");

    await host.drop([exact]);
    // The note is decided with the rows, in one step.
    await page.waitForFunction(() => document.getElementById("preview-list").children.length === 1 && mode === "extract" && selected[0].name === "justo.zip");
    assert.equal(await page.locator("#preview-note").isVisible(), false);

    await host.drop([hidden]);
    await shown(page, "#preview-note");
    assert.equal(await text(page, "#preview-note"), "Los nombres de archivo también están cifrados. Escribe la contraseña para ver el contenido.");
    assert.equal(await text(page, "#preview-title"), "Contenido (cifrado)");
    assert.equal(await page.locator("#preview-list li").count(), 0);
    // Both instants are taken in the page, so a slow test driver cannot shorten the pause.
    await page.evaluate(() => {
      const list = document.getElementById("preview-list");
      document.getElementById("extract-password").addEventListener("input", () => { window.typedAt = performance.now(); });
      new MutationObserver(() => {
        if (list.children.length === 4 && window.listedAt === undefined) window.listedAt = performance.now();
      }).observe(list, { childList: true });
    });
    await page.locator("#extract-password").fill("clave");
    await page.waitForFunction(() => document.getElementById("preview-list").children.length === 4);
    const pause = await page.evaluate(() => window.listedAt - window.typedAt);
    assert.ok(pause >= 550, `reloaded after the pause (${pause} ms)`);
    // Listed with its password, nothing is asked of the user any more.
    assert.equal(await text(page, "#preview-title"), "Contenido · 3 archivos");
    assert.equal(await page.locator("#preview-note").isVisible(), false);
  });
});

test("an entry escaping the folder is blocked and named; closing the error brings the selection back", async () => {
  const hostile = pythonZip(path.join(dir, "malo.zip"), [
    { name: "bien.txt", text: "bien" },
    { name: "../fuera.txt", text: "fuera" },
  ]);
  await withPage({}, async (page) => {
    await host.drop([hostile]);
    await shown(page, "#mode-extract");
    await page.waitForFunction(() => document.getElementById("preview-list").children.length === 2);
    await page.locator("#btn-extract").click();
    await shown(page, "#error");
    assert.equal(await text(page, "#error-msg"),
      "Por seguridad, se bloqueó un archivo que intentaba guardarse fuera de la carpeta elegida: ../fuera.txt");
    assert.equal(fs.existsSync(path.join(dir, "fuera.txt")), false);
    assert.equal(await page.locator("#selection").isVisible(), true);
    await page.locator("#btn-error-close").click();
    assert.equal(await page.locator("#error").isVisible(), false);
    assert.equal(await page.locator("#selection").isVisible(), true);

    await page.locator("#btn-extract").click();
    await shown(page, "#error");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#error").isVisible(), false);
    assert.equal(await page.locator("#selection").isVisible(), true);
  });
});

test("a selected file deleted before compressing is named in the error, in both languages", async () => {
  for (const [idioma, prefix] of [["es", "No se encontró: "], ["en", "Not found: "]]) {
    const folder = writeTree(path.join(dir, "borrado-" + idioma), { "a.txt": "a", "b.txt": "b" });
    const gone = path.join(folder, "b.txt");
    await withPage({ storage: { "morvek.prefs": JSON.stringify({ idioma }) } }, async (page) => {
      await host.drop([path.join(folder, "a.txt"), gone]);
      await shown(page, "#mode-compress");
      fs.rmSync(gone);
      await page.locator("#btn-compress").click();
      await shown(page, "#error");
      assert.equal(await text(page, "#error-msg"), prefix + gone);
      assert.equal(await page.locator("#selection").isVisible(), true);
      assert.equal(await page.locator("#progress").isVisible(), false);
    });
  }
});
