// Choosing the mode, and compressing for real: options, passwords, hidden names, volumes,
// skipped inputs and the remembered choices.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { hostPerFile, openPage, shown, text } = require("./lib/harness");
const { fifo, pythonZip, run7zz, writeTree } = require("./lib/fixtures");

let host;
let dir;
const withPage = hostPerFile((h, d) => {
  host = h;
  dir = d;
});

test("the mode follows what was dropped", async () => {
  const base = path.join(dir, "modos");
  fs.mkdirSync(path.join(base, "x.zip"), { recursive: true });
  fs.writeFileSync(path.join(base, "x.zip", "dentro.txt"), "dentro");
  const a = pythonZip(path.join(base, "a.zip"), [{ name: "a.txt", text: "a" }]);
  const b = pythonZip(path.join(base, "b.zip"), [{ name: "b.txt", text: "b" }]);
  const plain = path.join(writeTree(base, { "nota.txt": "nota" }), "nota.txt");
  const cases = [
    ["a folder named x.zip", [path.join(base, "x.zip")], "compress", "1 elemento a comprimir"],
    ["two archives and a file", [a, b, plain], "compress", "3 elementos a comprimir"],
    ["two archives", [a, b], "extract-multi", "2 archivos comprimidos"],
    ["one archive", [a], "extract", "Archivo comprimido"],
  ];
  await withPage({}, async (page) => {
    for (const [name, paths, mode, title] of cases) {
      await host.drop(paths);
      // The panel shows once the selection's answers are in, a moment after the mode is set.
      await page.waitForFunction(([m, p]) => mode === m && !busy && selected.map((s) => s.path).join() === p.join() &&
        !document.getElementById("mode-" + m).classList.contains("hidden"), [mode, paths]);
      assert.equal(await text(page, "#sel-title"), title, name);
      const panels = await page.evaluate(() =>
        ["mode-compress", "mode-extract-multi", "mode-extract"].filter((id) => !document.getElementById(id).classList.contains("hidden")));
      assert.deepEqual(panels, ["mode-" + mode], name);
      assert.equal(await page.locator("#sel-list li").count(), paths.length, name);
    }
  });
});

test("a folder compressed to 7z at max with a password, hidden names and a check", async () => {
  const source = writeTree(path.join(dir, "secreto"), {
    "informe.txt": "texto del informe\n".repeat(500),
    "fotos/uno.bin": crypto.randomBytes(5000),
  });
  const output = path.join(dir, "secreto.7z");
  await withPage({}, async (page) => {
    await host.drop([source]);
    await shown(page, "#mode-compress");
    assert.equal(await text(page, "#sel-title"), "1 elemento a comprimir");
    assert.equal(await text(page, "#sel-total"), "1 carpeta");
    assert.equal(await page.locator(".format-single").first().isVisible(), false);
    assert.equal(await page.locator(".format-single:visible").count(), 0);
    await page.waitForFunction(() => document.getElementById("out-path").value.endsWith("secreto.zip"));

    await page.locator('label:has(input[value="7z"])').click();
    await page.waitForFunction(() => document.getElementById("out-path").value.endsWith("secreto.7z"));
    assert.equal(await text(page, "#format-hint"), "Comprime más y puede ocultar los nombres de los archivos.");
    await page.locator('label:has(input[value="max"])').click();
    await page.locator("#options > summary").click();
    await page.locator("#use-password").check();
    assert.equal(await page.evaluate(() => document.activeElement.id), "password");
    assert.equal(await text(page, "#password-hint"), "Sin la contraseña no hay forma de recuperar el contenido. Guárdala bien.");
    await page.keyboard.type("abc");
    await page.locator("#password2").fill("abc");
    await page.locator("#password2").dispatchEvent("input");
    assert.equal(await text(page, "#password-hint"), "Contraseña corta: se recomiendan 8 caracteres o más.");
    await page.locator("#password").fill("clave-larga-1");
    await page.locator("#password2").fill("clave-larga-2");
    assert.equal(await text(page, "#password-hint"), "Las contraseñas no coinciden.");
    assert.ok(await page.locator("#password-hint").evaluate((e) => e.classList.contains("bad")));
    await page.locator("#password2").fill("clave-larga-1");
    assert.equal(await text(page, "#password-hint"), "Las contraseñas coinciden.");
    await page.locator("#encrypt-names").check();
    await page.locator("#verify-after").check();
    assert.equal(await text(page, "#options-summary"), "contraseña · verificar");

    await page.locator("#password").press("Enter");
    await shown(page, "#result", 60000);
    assert.equal(await text(page, "#result-title"), "Comprimido creado con contraseña y verificado");
    assert.equal(await text(page, "#result-msg"), output);
    const labels = await page.$$eval("#result-stats .stat-label", (els) => els.map((e) => e.textContent));
    assert.deepEqual(labels, ["Archivos", "Carpetas", "Original", "Comprimido", "Tamaño final", "Tiempo", "Velocidad"]);
  });
  assert.equal(run7zz(["t", "-pclave-larga-1", output]).status, 0);
  const listed = run7zz(["l", "-p", output]);
  assert.ok(!listed.out.includes("informe.txt"), listed.out);
  assert.ok(!listed.out.includes("uno.bin"), listed.out);
});

test("30 MB at a 25 MB split makes two volumes, checked through the first", { timeout: 180000 }, async () => {
  const source = writeTree(path.join(dir, "grande"), { "datos.bin": crypto.randomBytes(30 * 1024 * 1024) });
  await withPage({}, async (page) => {
    await host.drop([path.join(source, "datos.bin")]);
    await shown(page, "#mode-compress");
    // A single file may go to the one-file formats.
    assert.equal(await page.locator(".format-single:visible").count(), 3);
    await page.locator('label:has(input[value="store"])').click();
    await page.locator("#options > summary").click();
    await page.locator("#volume-size").selectOption("26214400");
    await page.locator("#verify-after").check();
    assert.equal(await text(page, "#options-summary"), "verificar · partes de 25 MB");
    await page.waitForFunction(() => document.getElementById("out-path").value.endsWith("datos.zip"));
    await page.locator("#btn-compress").click();
    await shown(page, "#result", 150000);
    assert.equal(await text(page, "#result-title"), "Comprimido creado y verificado");
  });
  const made = fs.readdirSync(source).sort();
  assert.deepEqual(made, ["datos.bin", "datos.zip.001", "datos.zip.002"]);
  assert.equal(fs.statSync(path.join(source, "datos.zip.001")).size, 26214400);
  assert.equal(run7zz(["t", path.join(source, "datos.zip.001")]).status, 0);
});

test("skipped inputs: folded past five, 200 rows at most", async () => {
  const cases = [
    [5, true, "5 archivos quedaron fuera (no se pudieron leer)", 5],
    [6, false, "6 archivos quedaron fuera (no se pudieron leer)", 6],
    [250, false, "250 archivos quedaron fuera (no se pudieron leer)", 201],
  ];
  await withPage({}, async (page) => {
    for (const [count, open, summary, rows] of cases) {
      const folder = path.join(dir, "tuberias-" + count);
      writeTree(folder, { "bueno.txt": "se lee" });
      for (let i = 0; i < count; i++) fifo(path.join(folder, "tubo-" + String(i).padStart(3, "0")));
      await host.drop([folder]);
      await page.waitForFunction((f) => mode === "compress" && selected[0].path === f, folder);
      await page.locator("#btn-compress").click();
      await shown(page, "#result", 60000);
      assert.equal(await page.locator("#result-skipped").isVisible(), true);
      assert.equal(await text(page, "#result-skipped-summary"), summary);
      assert.equal(await page.locator("#result-skipped").evaluate((e) => e.open), open, String(count));
      assert.equal(await page.locator("#result-skipped-list li").count(), rows);
      const first = await page.locator("#result-skipped-list li").first().evaluate((e) => [e.textContent, e.querySelector(".skipped-name").title]);
      assert.match(first[0], /^tuberias-\d+\/tubo-\d{3} — sin permiso de lectura$/);
      assert.equal(first[1] + " — sin permiso de lectura", first[0]);
      if (count === 250) {
        assert.equal(await page.locator("#result-skipped-list li").last().textContent(), "… y 50 más");
      }
      if (count === 6) {
        await page.locator("#result-skipped > summary").click();
      }
    }
  });
});

test("format, level, check and split size are remembered; the password never is", async () => {
  const source = writeTree(path.join(dir, "recordar"), { "a.txt": "aaa", "b.txt": "bbb" });
  const inputs = [path.join(source, "a.txt"), path.join(source, "b.txt")];
  const session = await openPage(host, {});
  const { page } = session;
  try {
    await host.drop(inputs);
    await shown(page, "#mode-compress");
    await page.locator('label:has(input[value="targz"])').click();
    await page.locator('label:has(input[value="7z"])').click();
    await page.locator('label:has(input[value="fast"])').click();
    await page.locator("#options > summary").click();
    await page.locator("#use-password").check();
    await page.locator("#password").fill("nunca-guardada");
    await page.locator("#password2").fill("nunca-guardada");
    await page.locator("#verify-after").check();
    await page.locator("#volume-size").selectOption("104857600");
    await page.locator("#btn-compress").click();
    await shown(page, "#result", 60000);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    assert.ok(!stored.includes("nunca-guardada"), stored);
    assert.deepEqual(await page.evaluate(() => loadPrefs()), {
      format: "7z", level: "fast", autoClose: true, verifyAfter: true, volumeSize: "104857600", idioma: "auto",
    });

    await session.reload();
    assert.equal(await page.locator("#verify-after").isChecked(), true);
    assert.equal(await page.locator("#volume-size").inputValue(), "104857600");
    await host.drop(inputs);
    await shown(page, "#mode-compress");
    assert.equal(await page.evaluate(() => radioValue("format")), "7z");
    assert.equal(await page.evaluate(() => radioValue("level")), "fast");
    assert.equal(await page.locator("#use-password").isChecked(), false);
    assert.equal(await page.locator("#password").inputValue(), "");
    // The options with something set open by themselves.
    assert.equal(await page.locator("#options").evaluate((e) => e.open), true);
    assert.equal(await text(page, "#options-summary"), "verificar · partes de 100 MB");
    await page.locator("#btn-clear").click();
    assert.equal(await page.locator("#verify-after").isChecked(), true);
    assert.equal(await page.locator("#volume-size").inputValue(), "104857600");
    assert.deepEqual(await session.allFaults(), []);
  } finally {
    await session.close();
  }
});

test("a password-less format clears the password; an empty password is refused", async () => {
  const source = writeTree(path.join(dir, "clave"), { "a.txt": "a", "b.txt": "b" });
  await withPage({}, async (page) => {
    await host.drop([path.join(source, "a.txt"), path.join(source, "b.txt")]);
    await shown(page, "#mode-compress");
    await page.locator('label:has(input[value="zip"])').click();
    await page.locator("#options > summary").click();
    await page.locator("#use-password").check();
    await page.locator("#btn-compress").click();
    await shown(page, "#error");
    assert.equal(await text(page, "#error-msg"), "Escribe una contraseña.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "password");
    await page.locator('label:has(input[value="targz"])').click();
    assert.equal(await page.locator("#use-password").isChecked(), false);
    assert.equal(await page.locator("#use-password").isDisabled(), true);
    assert.ok(await page.locator("#password-check").evaluate((e) => e.classList.contains("disabled")));
    assert.equal(await text(page, "#options-summary"), "");
    assert.equal(await page.locator("#password-box").isVisible(), false);
  });
});
