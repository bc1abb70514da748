// Names and details from archives and the backend are text, never markup or placeholders;
// the page holds no inline script, handler or code built from text.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { hostPerFile, shown, text } = require("./lib/harness");
const { pythonZip } = require("./lib/fixtures");

let host;
let dir;
const withPage = hostPerFile((h, d) => {
  host = h;
  dir = d;
});

const MARKUP_NAME = "<img src=x onerror=window.__pwned=1>.txt";
const PATTERN_NAME = "a$&b{d}.txt";

test("hostile names read exactly in rows, tooltips and error details", async () => {
  const names = pythonZip(path.join(dir, "nombres.zip"), [
    { name: MARKUP_NAME, text: "uno" },
    { name: PATTERN_NAME, text: "dos" },
  ]);
  const escapes = [
    [pythonZip(path.join(dir, "escapa1.zip"), [{ name: "../" + MARKUP_NAME, text: "x" }]), "../" + MARKUP_NAME],
    [pythonZip(path.join(dir, "escapa2.zip"), [{ name: "../" + PATTERN_NAME, text: "x" }]), "../" + PATTERN_NAME],
  ];
  await withPage({}, async (page) => {
    const fetched = [];
    page.on("request", (request) => {
      if (/\/(x|y)$/.test(request.url())) fetched.push(request.url());
    });
    await host.drop([names]);
    await page.waitForFunction(() => document.getElementById("preview-list").children.length === 2);
    const rows = await page.$$eval("#preview-list li", (els) => els.map((row) => ({
      name: row.querySelector(".name").textContent,
      nameTip: row.querySelector(".name").title,
      rowTip: row.title,
      carried: row.dataset.name,
    })));
    assert.deepEqual(rows, [MARKUP_NAME, PATTERN_NAME].map((name) => ({
      name, nameTip: name, rowTip: name + "\nDoble clic para abrirlo", carried: name,
    })));

    for (const [archive, entry] of escapes) {
      await host.drop([archive]);
      await page.waitForFunction((a) => mode === "extract" && selected[0].path === a && !busy, archive);
      await page.locator("#btn-extract").click();
      await shown(page, "#error");
      assert.equal(await text(page, "#error-msg"),
        "Por seguridad, se bloqueó un archivo que intentaba guardarse fuera de la carpeta elegida: " + entry);
      await page.locator("#btn-error-close").click();
    }
    const made = await page.evaluate(() => ({
      images: document.querySelectorAll("img").length,
      pwned: window.__pwned === undefined ? null : window.__pwned,
    }));
    assert.deepEqual(made, { images: 0, pwned: null });
    assert.deepEqual(fetched, []);
  });
});

test("the page files hold no inline script, no handler attribute and no code from text", () => {
  const src = path.join(__dirname, "../../src");
  const html = fs.readFileSync(path.join(src, "index.html"), "utf8");
  assert.deepEqual(html.match(/<script(?![^>]*\bsrc=)[^>]*>/g), null);
  assert.deepEqual(html.match(/\son[a-z]+\s*=/gi), null);
  assert.deepEqual(html.match(/javascript:/gi), null);
  for (const file of ["main.js", "launches.js", "settings.js", "idiomas.js"]) {
    const code = fs.readFileSync(path.join(src, file), "utf8");
    for (const banned of [/\beval\s*\(/, /new Function/, /insertAdjacentHTML/, /document\.write/, /outerHTML/, /setTimeout\(\s*["'`]/]) {
      assert.doesNotMatch(code, banned, file);
    }
    // innerHTML only for the page's own marked texts.
    const uses = code.match(/innerHTML/g) || [];
    assert.equal(uses.length, file === "idiomas.js" ? 1 : 0, file);
  }
});
