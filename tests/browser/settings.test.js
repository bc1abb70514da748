// The settings card over real registration states (registry store, fake PowerShell,
// package family), the right-click menu notice on the page clock, the registration
// buttons, the about card and the language switch.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const { answerCount, answered, screenshot, shown, startHost, text } = require("./lib/harness");
const { writeTree } = require("./lib/fixtures");
const { addMenuPackage, copyProgram, en, es, invoke, makeWorld, onPage, worldHost } = require("./lib/registration_world");

const register = ["context_menu_register", { elevated: false }];
const registerAll = ["context_menu_register", { elevated: true }];
const declare = ["default_app_register", {}];

// Starts a host for `world`, runs `setup` (commands, or functions of the world) through it,
// then answers a host standing for `view` (the world's program unless given).
async function prepared(world, setup = [], view = {}) {
  let host = await worldHost(world);
  try {
    for (const step of setup) {
      if (typeof step === "function") step(world);
      else await invoke(host, step[0], step[1]);
    }
  } finally {
    await host.stop();
  }
  host = await worldHost(world, view);
  return host;
}

async function withPrepared(world, setup, view, body) {
  const host = await prepared(world, setup, view);
  try {
    await body(host);
  } finally {
    await host.stop();
  }
}

// Which program the viewing host stands for: the world's own (kind undefined), another
// copy, the same path in other letter case, an app package's copy, or the world's own
// without any registry store.
function viewOf(world, kind) {
  switch (kind) {
    case "other": return { program: copyProgram(world, "Otra copia") };
    case "case": return { program: world.exe.replace("Mis Programas", "mis programas") };
    case "package": return {
      program: copyProgram(world, "WindowsApps/Dalmino.Morvek_0.1.2.0_x64__8wekyb3d8bbwe"),
      env: { MORVEK_PACKAGE_FAMILY: "Dalmino.Morvek_8wekyb3d8bbwe" },
    };
    case "no store": return { store: false };
    default: return {};
  }
}

// Opens the settings card and answers both status lines and the buttons as the user sees
// them: [text, class] for a line, [text, "primary" or "", tooltip, "disabled" or ""] for a
// visible button, null for a hidden one.
async function readSettings(page) {
  await page.click("#btn-settings");
  await page.waitForFunction(() =>
    ["ctx-status", "assoc-status"].every((id) => !["", T("comprobando")].includes(document.getElementById(id).textContent)));
  return page.evaluate(() => {
    const line = (id) => {
      const el = document.getElementById(id);
      return [el.textContent, el.classList.contains("ok") ? "ok" : el.classList.contains("bad") ? "bad" : ""];
    };
    const button = (id) => {
      const el = document.getElementById(id);
      if (el.classList.contains("hidden")) return null;
      return [el.textContent, el.classList.contains("primary") ? "primary" : "", el.title, el.disabled ? "disabled" : ""];
    };
    return {
      ctx: line("ctx-status"),
      register: button("btn-ctx-register"),
      admin: button("btn-ctx-register-admin"),
      unregister: button("btn-ctx-unregister"),
      assoc: line("assoc-status"),
      set: button("btn-assoc-set"),
      unset: button("btn-assoc-unset"),
      markup: document.querySelectorAll("#settings b, #settings img").length,
    };
  });
}

const ADMIN = [es("activarTodos"), "", es("activarTodosTitulo"), ""];
const REMOVE = [es("quitarExplorador"), "", "", ""];
const USE = [es("usarMorvek"), "primary", es("usarMorvekTitulo"), ""];
const STOP = [es("dejarMorvek"), "", "", ""];
const mine = es("soloTuCuenta");

test("the settings card reads every registration state into its lines and buttons", async () => {
  const rows = [
    {
      name: "nothing registered, Windows 10",
      ctx: [es("noActivado"), "bad"], register: [es("activar"), "primary", "", ""], admin: ADMIN, unregister: null,
      assoc: [es("seAbrenConOtro"), ""], set: USE, unset: null,
    },
    {
      name: "this account, this copy",
      setup: [register, declare],
      ctx: [es("activadoGenerico") + mine, "ok"], register: null, admin: ADMIN, unregister: REMOVE,
      assoc: [es("yaEnAbrirCon"), ""], set: USE, unset: STOP,
    },
    {
      name: "every account, by the elevated copy",
      setup: [registerAll],
      ctx: [es("activadoGenerico") + es("puestoPorInstalador"), "ok"], register: null, admin: null,
      unregister: [es("quitarExplorador"), "", es("quitarPideAdmin"), ""],
      assoc: [es("yaEnAbrirConMaquina"), ""], set: USE, unset: [es("dejarMorvek"), "", es("quitarPideAdminAsoc"), ""],
    },
    {
      name: "another copy (its path holds markup), two types chosen",
      world: { folder: "Programas <b>viejos</b>", choices: [".zip", ".7z"] },
      setup: [register, declare], view: "other",
      ctx: (w) => [es("apuntaOtraCopia", { exe: w.exe }) + mine, "bad"], register: [es("reactivar"), "primary", "", ""],
      admin: ADMIN, unregister: REMOVE,
      assoc: [es("dobleClicAbreCon", { lista: ".zip, .7z", n: 2, total: 14 }), "ok"],
      set: [es("elegirTipos"), "", es("elegirTiposTitulo"), ""], unset: STOP,
    },
    {
      name: "the same copy named in other letter case",
      setup: [register], view: "case",
      ctx: [es("activadoGenerico") + mine, "ok"], register: null, admin: ADMIN, unregister: REMOVE,
      assoc: [es("seAbrenConOtro"), ""], set: USE, unset: null,
    },
    {
      name: "Windows 11, the main-menu entry missing",
      world: { win11: true }, setup: [register, (w) => addMenuPackage(w.exe)],
      ctx: [es("soloClasico") + mine, "bad"], register: [es("reactivar"), "primary", "", ""], admin: ADMIN, unregister: REMOVE,
      assoc: [es("seAbrenConOtro"), ""], set: USE, unset: null,
    },
    {
      name: "Windows 11, both menus",
      world: { win11: true, msix: true }, setup: [register],
      ctx: [es("activadoW11yClasico") + mine, "ok"], register: null, admin: ADMIN, unregister: REMOVE,
      assoc: [es("seAbrenConOtro"), ""], set: USE, unset: null,
    },
    {
      name: "Windows 11, a copy without the menu package",
      world: { win11: true }, setup: [register],
      ctx: [es("soloClasicoSinMsix") + mine, "ok"], register: null, admin: ADMIN, unregister: REMOVE,
      assoc: [es("seAbrenConOtro"), ""], set: USE, unset: null,
    },
    {
      name: "installed from an app package",
      view: "package",
      ctx: [es("menuTienda"), "ok"], register: null, admin: null, unregister: null,
      assoc: [es("asocTienda"), ""], set: [es("elegirTipos"), "primary", es("elegirTiposTitulo"), ""], unset: null,
    },
    {
      name: "no registry store on this system",
      view: "no store",
      ctx: [es("soloWindows"), ""], register: [es("activar"), "primary", "", "disabled"], admin: null, unregister: null,
      assoc: [es("soloWindows"), ""], set: [es("usarMorvek"), "primary", es("usarMorvekTitulo"), "disabled"], unset: null,
    },
  ];
  for (const row of rows) {
    const world = makeWorld(row.world);
    const view = viewOf(world, row.view);
    try {
      await withPrepared(world, row.setup, view, async (host) => {
        await onPage(host, {}, async (page) => {
          const seen = await readSettings(page);
          const expected = { ...row, ctx: typeof row.ctx === "function" ? row.ctx(world) : row.ctx, markup: 0 };
          for (const key of ["name", "world", "setup", "view"]) delete expected[key];
          assert.deepEqual(seen, expected, row.name);
          await page.waitForFunction(() => document.getElementById("settings-version").textContent !== "…");
          assert.equal(await text(page, "#settings-version"), "Versión 0.1.2 · Linux 64 bits", row.name);
        });
      });
    } finally {
      fs.rmSync(world.root, { recursive: true, force: true });
    }
  }
});

// After the page's start-up the notice waits 1,500 ms; answers whether the status was asked
// and the notice's text (null when hidden).
async function noticeAfterStart(page) {
  // The page's 1,500 ms start only once it has taken its start-up launches: the clock
  // moves after that.
  await answered(page, "startup_args", 1);
  const asked = () => page.evaluate(() => window.__morvekTransport.sent.context_menu_status || 0);
  await page.clock.runFor(1400);
  assert.equal(await asked(), 0, "asked before its time");
  await page.clock.runFor(100);
  // The page asks as its timer fires; the notice is drawn as the answer is handed over.
  const status = await asked();
  if (status > 0) await answered(page, "context_menu_status", status);
  const notice = await page.evaluate(() =>
    document.getElementById("ctx-notice").classList.contains("hidden") ? null : document.getElementById("ctx-notice-text").textContent);
  return { asked: status > 0, notice };
}

test("the notice after start-up: its text by priority, and when it stays away", async () => {
  const KEY = "morvek.ctxNoticeFor";
  const rows = [
    { name: "menu off", notice: es("avisoNoActivado") },
    { name: "opens another copy", setup: [register], view: "other", notice: es("avisoOtraCopia") },
    { name: "Windows 11 entry missing", world: { win11: true }, setup: [register, (w) => addMenuPackage(w.exe)], notice: es("avisoSoloMasOpciones") },
    { name: "another copy comes before the Windows 11 entry", world: { win11: true }, setup: [register, (w) => addMenuPackage(w.exe)], view: "other", notice: es("avisoOtraCopia") },
    { name: "menu in order: answered silently", setup: [register], notice: null, stored: (w) => w.exe },
    { name: "same copy in other letter case", setup: [register], view: "case", notice: null },
    { name: "app package", view: "package", notice: null },
    { name: "no registry store", view: "no store", notice: null },
    { name: "answered for this path", storage: (w) => ({ [KEY]: w.exe }), notice: null },
    { name: "answered for the old path, program moved", storage: (w) => ({ [KEY]: w.exe + "-viejo" }), notice: es("avisoNoActivado") },
    { name: "a direct action ran", direct: true, notice: null, asked: false },
  ];
  for (const row of rows) {
    const world = makeWorld(row.world);
    const view = viewOf(world, row.view);
    try {
      await withPrepared(world, row.setup, view, async (host) => {
        const storage = row.storage ? row.storage(world) : undefined;
        if (row.direct) {
          // The program was started from the menu's "compress to zip" on a file.
          const file = path.join(world.root, "carta.txt");
          fs.writeFileSync(file, "hola");
          assert.equal((await host.post("launch", { args: ["--compress-zip", file] })).delivered, "queued");
        }
        await onPage(host, { clock: true, storage }, async (page) => {
          const seen = await noticeAfterStart(page);
          assert.deepEqual(seen, { asked: row.asked ?? true, notice: row.notice }, row.name);
          if (row.stored) assert.equal(await page.evaluate((k) => localStorage.getItem(k), KEY), row.stored(world), row.name);
        });
      });
    } finally {
      fs.rmSync(world.root, { recursive: true, force: true });
    }
  }
});

test("the notice's buttons: not now is remembered, turning on registers, a failure keeps it", async () => {
  const world = makeWorld();
  try {
    await withPrepared(world, [], {}, async (host) => {
      await onPage(host, { clock: true }, async (page, session) => {
        assert.equal((await noticeAfterStart(page)).notice, es("avisoNoActivado"));
        assert.equal(await page.locator("#btn-ctx-notice-off").getAttribute("title"), es("ahoraNoTitulo"));
        await page.click("#btn-ctx-notice-off");
        assert.equal(await page.locator("#ctx-notice").isVisible(), false);
        assert.equal(await page.evaluate(() => localStorage.getItem("morvek.ctxNoticeFor")), world.exe);
        await session.reload();
        assert.deepEqual(await noticeAfterStart(page), { asked: true, notice: null });
      });

      await onPage(host, { clock: true }, async (page) => {
        assert.equal((await noticeAfterStart(page)).notice, es("avisoNoActivado"));
        // A damaged user hive makes the registration fail with the system's text.
        const hive = path.join(world.registry, "HKCU.hive");
        fs.writeFileSync(hive, "dañado");
        await page.click("#btn-ctx-notice-on");
        await shown(page, "#error");
        assert.match(await text(page, "#error-msg"), /\(os error 1009\)/);
        assert.equal(await page.locator("#ctx-notice").isVisible(), true);
        assert.deepEqual(await page.evaluate(() => {
          const b = document.getElementById("btn-ctx-notice-on");
          return [b.textContent, b.disabled];
        }), [es("activar"), false]);
        assert.equal(await page.evaluate(() => localStorage.getItem("morvek.ctxNoticeFor")), null);

        fs.rmSync(hive);
        await page.click("#btn-error-close");
        await page.click("#btn-ctx-notice-on");
        await page.locator("#ctx-notice").waitFor({ state: "hidden" });
        assert.equal(await page.evaluate(() => localStorage.getItem("morvek.ctxNoticeFor")), world.exe);
        const status = await invoke(host, "context_menu_status");
        assert.deepEqual([status.registered, status.exe], [true, world.exe]);
      });
    });
  } finally {
    fs.rmSync(world.root, { recursive: true, force: true });
  }
});

test("settings buttons: grouped while a command runs, declaring opens Settings, the newest read wins", async () => {
  const world = makeWorld();
  const markup = "<img src=x onerror=window.pwned=1>";
  try {
    await withPrepared(world, [], { env: { FAKE_PS_ELEVATE_EXIT: "1", FAKE_PS_ELEVATE_OUT: markup } }, async (host) => {
      await onPage(host, { storage: { "morvek.prefs": JSON.stringify({ autoClose: false }) } }, async (page) => {
        // The gear toggles, Escape closes; the auto-close box follows the stored preference.
        await page.click("#btn-settings");
        assert.equal(await page.locator("#settings").isVisible(), true);
        assert.equal(await page.locator("#pref-autoclose").isChecked(), false);
        await page.click("#btn-settings");
        assert.equal(await page.locator("#settings").isVisible(), false);
        assert.equal((await readSettings(page)).ctx[0], es("noActivado"));
        await page.keyboard.press("Escape");
        assert.equal(await page.locator("#settings").isVisible(), false);
        await page.click("#btn-settings");
        await page.click("#pref-autoclose");
        assert.equal(await page.evaluate(() => loadPrefs().autoClose), true);

        // While the menu is being turned on, its group is disabled; the other group is not.
        await page.waitForFunction(() => document.getElementById("ctx-status").textContent === T("noActivado"));
        await host.holdUntilLifted("context_menu_register");
        await page.click("#btn-ctx-register");
        const during = () => page.evaluate(() => Object.fromEntries(
          ["btn-ctx-register", "btn-ctx-register-admin", "btn-ctx-unregister", "btn-ctx-notice-on", "btn-assoc-set", "btn-assoc-unset"]
            .map((id) => [id, document.getElementById(id).disabled])));
        assert.deepEqual(await during(), {
          "btn-ctx-register": true, "btn-ctx-register-admin": true, "btn-ctx-unregister": true, "btn-ctx-notice-on": true,
          "btn-assoc-set": false, "btn-assoc-unset": false,
        });
        assert.equal(await text(page, "#btn-ctx-register"), es("activando"));
        await host.lift("context_menu_register");
        await page.waitForFunction(() => document.getElementById("ctx-status").textContent.startsWith(T("activadoGenerico")));
        assert.equal(await page.locator("#btn-ctx-register-admin").isDisabled(), false);
        assert.equal(await page.evaluate(() => localStorage.getItem("morvek.ctxNoticeFor")), world.exe);

        // The elevated copy's refusal reaches the error card as text.
        await page.click("#btn-ctx-register-admin");
        await shown(page, "#error");
        assert.equal(await text(page, "#error-msg"), markup);
        assert.deepEqual(await page.evaluate(() => [document.querySelectorAll("#error img").length, window.pwned]), [0, undefined]);
        await page.click("#btn-error-close");

        // Declaring: the Settings address goes to the opener, the line says so; back in the
        // window, the status is read again.
        await host.holdUntilLifted("default_app_register");
        await page.click("#btn-assoc-set");
        assert.deepEqual(await page.evaluate(() => ["btn-assoc-set", "btn-assoc-unset", "btn-ctx-register-admin"]
          .map((id) => document.getElementById(id).disabled)), [true, true, false]);
        await host.lift("default_app_register");
        await page.waitForFunction(() => document.getElementById("assoc-status").textContent === T("seAbrioConfiguracion"));
        const opened = (await host.log()).opener;
        assert.deepEqual(opened.at(-1), { action: "open_url", target: "ms-settings:defaultapps?registeredAppUser=Morvek" });
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await page.waitForFunction(() => document.getElementById("assoc-status").textContent === T("yaEnAbrirCon"));

        // A late answer of an older read never replaces a newer one.
        const reads = await answerCount(page, "default_app_status");
        await host.holdUntilLifted("default_app_status");
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await host.whenHeld("default_app_status");
        await invoke(host, "default_app_unregister");
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await page.waitForFunction(() => document.getElementById("assoc-status").textContent === T("seAbrenConOtro"));
        await host.lift("default_app_status");
        await answered(page, "default_app_status", reads + 2);
        assert.equal(await text(page, "#assoc-status"), es("seAbrenConOtro"));

        // Removing the menu.
        await page.click("#btn-ctx-unregister");
        await page.waitForFunction(() => document.getElementById("ctx-status").textContent === T("noActivado"));
        assert.equal((await invoke(host, "context_menu_status")).registered, false);
      });
    });
  } finally {
    fs.rmSync(world.root, { recursive: true, force: true });
  }
});

// Every library in the program, by the name its credit gives it, with its licence (as the
// Debian package's copyright file gives it) in Spanish and English.
const CREDITS = {
  "zlib": ["licencia zlib", "zlib licence"],
  "libdeflate": ["MIT", "MIT"],
  "liblzma": ["dominio público", "public domain"],
  "bzip2": ["licencia tipo BSD", "BSD-style licence"],
  "zstd": ["BSD de 3 cláusulas o GPL 2", "3-clause BSD or GPL 2"],
  "OpenSSL": ["Apache 2.0", "Apache 2.0"],
  "UnRAR": ["licencia de UnRAR, más abajo", "UnRAR licence, below"],
  "Brotli": ["MIT", "MIT"],
  "WebKitGTK": ["BSD de 2 cláusulas, con partes LGPL", "2-clause BSD, with LGPL parts"],
  "JavaScriptCore": ["BSD de 2 cláusulas, con partes LGPL", "2-clause BSD, with LGPL parts"],
  "GTK 3": ["LGPL 2.1 o posterior", "LGPL 2.1 or later"],
  "GdkPixbuf": ["LGPL 2.1 o posterior", "LGPL 2.1 or later"],
  "libsoup": ["LGPL 2.1 o posterior", "LGPL 2.1 or later"],
  "GLib": ["LGPL 2.1 o posterior", "LGPL 2.1 or later"],
  "nlohmann/json": ["MIT", "MIT"],
};
// The program's NEEDED entries: each a credited library, or one that goes uncredited: a
// run-time of the compiler and the C library (or of the sanitizers), or one of GTK's own
// libraries that the sanitizer build links by name too, as it links without --as-needed.
const LINKED = [
  [/^libz\.so\./, "zlib"],
  [/^libdeflate\.so\./, "libdeflate"],
  [/^liblzma\.so\./, "liblzma"],
  [/^libbz2\.so\./, "bzip2"],
  [/^libzstd\.so\./, "zstd"],
  [/^libcrypto\.so\./, "OpenSSL"],
  [/^libunrar\.so\./, "UnRAR"],
  [/^libbrotlidec\.so\./, "Brotli"],
  [/^libwebkit2gtk-4\.1\.so\./, "WebKitGTK"],
  [/^libjavascriptcoregtk-4\.1\.so\./, "JavaScriptCore"],
  [/^lib(gtk|gdk)-3\.so\./, "GTK 3"],
  [/^libgdk_pixbuf-2\.0\.so\./, "GdkPixbuf"],
  [/^libsoup-3\.0\.so\./, "libsoup"],
  [/^lib(glib|gio|gobject|gmodule)-2\.0\.so\./, "GLib"],
  [/^lib(pango-1\.0|pangocairo-1\.0|harfbuzz|atk-1\.0|cairo|cairo-gobject)\.so\./, null],
  [/^(libstdc\+\+|libgcc_s|libc|libm|ld-linux-x86-64)\.so\./, null],
  [/^lib(asan|ubsan|lsan|tsan)\.so\./, null],
];
// The system folders whose headers the program's code was compiled from (its line tables
// name them): a library's own headers, or headers that bring no library of their own (the
// compiler's and the C library's, the sanitizers' run-time start-up code, and those GTK's
// headers include for their declarations).
// A library whose code comes only from its headers (header-only) is credited here or nowhere.
const HEADER_FOLDERS = [
  [/^\/usr\/include\/nlohmann(\/|$)/, "nlohmann/json"],
  [/^\/usr\/include\/brotli$/, "Brotli"],
  [/^\/usr\/include\/lzma$/, "liblzma"],
  [/^\/usr\/include\/openssl$/, "OpenSSL"],
  [/^\/usr\/include\/unrar$/, "UnRAR"],
  [/^\/usr\/include\/webkitgtk-4\.1\/webkit$/, "WebKitGTK"],
  [/^\/usr\/include\/webkitgtk-4\.1\/jsc$/, "JavaScriptCore"],
  [/^\/usr\/include\/gtk-3\.0(\/|$)/, "GTK 3"],
  [/^\/usr\/include\/gdk-pixbuf-2\.0(\/|$)/, "GdkPixbuf"],
  [/^\/usr\/include\/libsoup-3\.0(\/|$)/, "libsoup"],
  [/^(\/usr\/include|\/usr\/lib\/x86_64-linux-gnu)\/glib-2\.0(\/|$)/, "GLib"],
  [/^\/usr\/include\/(cairo|harfbuzz|pango-1\.0|atk-1\.0|freetype2|libpng16|pixman-1)$/, null],
  [/^\/usr\/include(\/c\+\+\/\d+|\/x86_64-linux-gnu(\/c\+\+\/\d+)?|\/linux|\/asm-generic)?(\/|$)/, null],
  [/^\/usr\/lib\/gcc\/x86_64-linux-gnu\/\d+\/include(\/|$)/, null],
  [/\/libsanitizer\/[a-z]+$/, null],
];

// The folders outside this project that the line tables of `program` name.
function headerFolders(program) {
  const dump = spawnSync("readelf", ["-p", ".debug_line_str", program], { encoding: "utf8", maxBuffer: 64 << 20 });
  assert.equal(dump.status, 0, dump.stderr);
  // The program is <build>/app/Morvek; the build's cache names the sources it came from.
  const build = path.dirname(path.dirname(program));
  const cache = fs.readFileSync(path.join(build, "CMakeCache.txt"), "utf8");
  const project = /^Morvek_SOURCE_DIR:STATIC=(.*)$/m.exec(cache)?.[1];
  assert.ok(project, "the build's cache names its source folder");
  const folders = new Set();
  for (const [, name] of dump.stdout.matchAll(/^\s*\[\s*[0-9a-f]+\]\s+(\/.*)$/gm)) {
    if (![project, build].some((own) => name === own || name.startsWith(own + "/"))) folders.add(name);
  }
  assert.ok([...folders].some((folder) => folder.startsWith("/usr/include/c++/")),
    "the program carries line tables: build it with debug information\n" + dump.stderr);
  return [...folders];
}

test("the credits name every library the program links or compiles in, with its licence", () => {
  const program = process.env.MORVEK_PROGRAM;
  assert.ok(program, "MORVEK_PROGRAM names the program");
  const dynamic = spawnSync("readelf", ["-d", program], { encoding: "utf8" });
  assert.equal(dynamic.status, 0, dynamic.stderr);
  const needed = [...dynamic.stdout.matchAll(/\(NEEDED\).*\[(.+)\]/g)].map((m) => m[1]);
  assert.ok(needed.includes("libc.so.6") && needed.some((library) => library.startsWith("libgtk-3")), dynamic.stdout);
  const inProgram = new Set();
  const take = (table, item, why) => {
    const row = table.find(([pattern]) => pattern.test(item));
    assert.ok(row, item + " " + why);
    if (row[1] !== null) inProgram.add(row[1]);
  };
  for (const library of needed) take(LINKED, library, "is linked but neither credited nor a run-time library");
  for (const folder of headerFolders(program)) take(HEADER_FOLDERS, folder, "holds headers compiled into the program that no credit accounts for");
  assert.ok(inProgram.has("nlohmann/json"), "nlohmann/json is compiled in");

  // Every library named carries its licence in parentheses; none is named that the program lacks.
  const credited = (text) => Object.fromEntries([...text.matchAll(/<strong>([^<]+)<\/strong>( \(([^)]+)\))?/g)].map((m) => [m[1], m[3]]));
  for (const [language, column] of [[es, 0], [en, 1]]) {
    const expected = Object.fromEntries([...inProgram].map((name) => [name, CREDITS[name][column]]));
    assert.deepEqual(credited(language("creditosLibs")), expected);
  }
});

// Each library compiled into the program has its licence notice in the notices file beside
// the program, which about_info names.
const COMPILED_IN_NOTICES = [
  ["nlohmann/json", ["Copyright (c) 2013-2022 Niels Lohmann", "Permission is hereby granted, free of charge,"]],
];

test("the notices of the libraries compiled into the program travel beside it", async () => {
  const program = process.env.MORVEK_PROGRAM;
  const notices = path.join(path.dirname(program), "TERCEROS.txt");
  const textOf = fs.readFileSync(notices, "utf8").replace(/\s+/g, " ");
  for (const [name, lines] of COMPILED_IN_NOTICES) {
    assert.ok(textOf.includes(name), name);
    for (const line of lines) assert.ok(textOf.includes(line), name + ": " + line);
  }
  // The licence text word for word, when the package's copyright file is installed.
  const copyright = "/usr/share/doc/nlohmann-json3-dev/copyright";
  if (fs.existsSync(copyright)) {
    const expat = /^License: Expat\n((?: .*\n)+)/m.exec(fs.readFileSync(copyright, "utf8"));
    assert.ok(expat, copyright);
    assert.ok(textOf.includes(expat[1].replace(/^ \.$/gm, "").replace(/\s+/g, " ").trim()), "the MIT licence text of nlohmann/json");
  }
  const host = await startHost({ args: ["--program", program] });
  try {
    assert.equal((await invoke(host, "about_info")).notices, notices);
  } finally {
    await host.stop();
  }
});

// The licence paragraph as the UnRAR library's Debian copyright file words it, blanks
// collapsed; null when the file is not installed.
function unrarParagraph() {
  for (const pkg of ["libunrar5", "libunrar-dev", "libunrar-headers"]) {
    const file = path.join("/usr/share/doc", pkg, "copyright");
    if (!fs.existsSync(file)) continue;
    const textOf = fs.readFileSync(file, "utf8");
    const start = textOf.indexOf("UnRAR source code");
    const end = textOf.indexOf("\n .", start);
    if (start >= 0 && end > start) return textOf.slice(start, end).replace(/\s+/g, " ").trim();
  }
  return null;
}

test("the about card: lists, addresses through the system, notices, credits", async () => {
  const world = makeWorld();
  fs.writeFileSync(path.join(path.dirname(world.exe), "TERCEROS.txt"), "avisos\n");
  const bare = copyProgram(world, "Sin avisos");
  try {
    await withPrepared(world, [], {}, async (host) => {
      const info = await invoke(host, "about_info");
      await onPage(host, {}, async (page) => {
        await page.click("#btn-settings");
        await page.click("#btn-about");
        await shown(page, "#about");
        assert.equal(await page.locator("#settings").isVisible(), false);
        assert.deepEqual(await page.evaluate(() => ["about-version", "about-creates", "about-reads", "about-copy", "btn-about-site"]
          .map((id) => document.getElementById(id).textContent)), [
          "Versión 0.1.2 · Linux 64 bits", info.creates.join(" · "), info.reads.join(" · "), info.copyright, "morvek.app",
        ]);
        assert.ok(info.creates.length > 1 && info.reads.length > 1);
        for (const id of ["#btn-about-site", "#btn-about-donate", "#btn-about-notices"]) await page.click(id);
        const expected = [
          { action: "open_url", target: "https://morvek.app" },
          { action: "open_url", target: "https://morvek.app/donar" },
          { action: "open_path", target: path.join(path.dirname(world.exe), "TERCEROS.txt") },
        ];
        await answered(page, "opener.url", 2);
        await answered(page, "open_notices", 1);
        assert.deepEqual((await host.log()).opener, expected);

        // The licence paragraph, word for word, in both languages.
        await page.click("#about details summary");
        // The credit paragraphs and the quotation stand apart from each other.
        const gaps = await page.evaluate(() => {
          const parts = [...document.querySelectorAll("#about details > :not(summary)")].map((el) => el.getBoundingClientRect());
          return parts.slice(1).map((rect, i) => Math.round(rect.top - parts[i].bottom));
        });
        assert.equal(gaps.length, 3);
        assert.ok(gaps.every((gap) => gap >= 6), "gaps between the credits' paragraphs: " + gaps.join(", "));
        await screenshot(page, "about-credits");
        const paragraph = unrarParagraph();
        const quoted = async () => (await text(page, "#about blockquote")).replace(/\s+/g, " ").trim();
        if (paragraph !== null) assert.equal(await quoted(), paragraph);
        assert.match(await quoted(), /^UnRAR source code may be used/);
        const spanish = await quoted();
        await page.keyboard.press("Escape");
        await page.click("#btn-settings");
        await page.selectOption("#pref-idioma", "en");
        await page.click("#btn-about");
        assert.equal(await quoted(), spanish);
        assert.equal(await text(page, "#about-version"), "Version 0.1.2 · Linux 64 bits");
        assert.equal(await text(page, "#about [data-t-html=creditosRar]"), en("creditosRar").replace(/<[^>]+>/g, ""));
      });
    });
    // No notices file beside the program and no donation address: neither button shows.
    await withPrepared(world, [], { program: bare }, async (host) => {
      assert.equal((await invoke(host, "about_info")).notices, null);
      await onPage(host, {}, async (page) => {
        await page.route((url) => url.pathname.endsWith("/invoke/about_info"), async (route) => {
          const answer = await (await route.fetch()).json();
          answer.value.donate = "";
          await route.fulfill({ json: answer });
        });
        await page.click("#btn-settings");
        await page.click("#btn-about");
        await shown(page, "#about");
        assert.deepEqual(await page.evaluate(() => ["btn-about-notices", "btn-about-donate", "btn-about-site"]
          .map((id) => !document.getElementById(id).classList.contains("hidden"))), [false, false, true]);
      });
    });
  } finally {
    fs.rmSync(world.root, { recursive: true, force: true });
  }
});

test("switching the language redraws an open compress selection and is kept for the next load", async () => {
  const world = makeWorld();
  const inputs = writeTree(path.join(world.root, "datos"), { "uno.txt": "uno", "dos.txt": "dos" });
  try {
    await withPrepared(world, [], {}, async (host) => {
      await onPage(host, {}, async (page, session) => {
        await host.drop([path.join(inputs, "uno.txt"), path.join(inputs, "dos.txt")]);
        await shown(page, "#mode-compress");
        await page.click("label:has(input[name=format][value='7z'])");
        await page.waitForFunction(() => document.getElementById("out-path").value.endsWith(".7z"));
        await page.click("#options summary");
        await page.click("#use-password");
        await page.fill("#password", "clave secreta");
        await page.fill("#password2", "clave secreta");
        const before = await page.evaluate(() => ({
          format: document.querySelector("input[name=format]:checked").value,
          out: document.getElementById("out-path").value,
          pw: [document.getElementById("password").value, document.getElementById("password2").value],
        }));
        assert.equal(await text(page, "#sel-title"), "2 elementos a comprimir");

        await page.click("#btn-settings");
        await page.selectOption("#pref-idioma", "en");
        await page.waitForFunction(() => document.getElementById("ctx-status").textContent.startsWith("Not turned on"));
        const after = await page.evaluate(() => ({
          format: document.querySelector("input[name=format]:checked").value,
          out: document.getElementById("out-path").value,
          pw: [document.getElementById("password").value, document.getElementById("password2").value],
          lang: document.documentElement.lang,
          title: document.getElementById("sel-title").textContent,
          total: document.getElementById("sel-total").textContent,
          hint: document.getElementById("format-hint").textContent,
          summary: document.getElementById("options-summary").textContent,
          placeholders: [document.getElementById("password").placeholder, document.getElementById("password2").placeholder],
          toggle: [document.getElementById("btn-pw-toggle").title, document.getElementById("btn-pw-toggle").getAttribute("aria-label")],
          gear: document.getElementById("btn-settings").getAttribute("aria-label"),
          version: document.getElementById("settings-version").textContent,
        }));
        assert.deepEqual(after, {
          ...before,
          lang: "en",
          title: "2 items to compress",
          total: "2 files · 6 B",
          hint: en("hint7z"),
          summary: en("optContrasena"),
          placeholders: [en("contrasena"), en("repetir")],
          toggle: [en("mostrarOcultar"), en("mostrarOcultarAria")],
          gear: en("ajustes"),
          version: "Version 0.1.2 · Linux 64 bits",
        });

        await session.reload();
        assert.deepEqual(await page.evaluate(() => [document.getElementById("pref-idioma").value, document.documentElement.lang,
          document.querySelector("#dropzone .dz-title").textContent]), ["en", "en", en("dzTitulo")]);
      });
    });
  } finally {
    fs.rmSync(world.root, { recursive: true, force: true });
  }
});

test("screenshots: settings good and bad, about with credits, the notice", async () => {
  const good = makeWorld();
  const bad = makeWorld();
  try {
    await withPrepared(good, [register, declare], {}, async (goodHost) => {
      await withPrepared(bad, [], {}, async (badHost) => {
        for (const colorScheme of ["light", "dark"]) {
          for (const idioma of ["es", "en"]) {
            const storage = { "morvek.prefs": JSON.stringify({ idioma }) };
            const name = (view) => "settings-" + view + "-" + colorScheme + "-" + idioma;
            await onPage(goodHost, { colorScheme, storage }, async (page) => {
              assert.equal((await readSettings(page)).ctx[1], "ok");
              await screenshot(page, name("good"));
              await page.click("#btn-about");
              await page.click("#about details summary");
              await screenshot(page, name("about"));
            });
            await onPage(badHost, { colorScheme, storage, clock: true }, async (page) => {
              assert.equal((await noticeAfterStart(page)).notice, (idioma === "es" ? es : en)("avisoNoActivado"));
              await screenshot(page, name("notice"));
              assert.equal((await readSettings(page)).ctx[1], "bad");
              await screenshot(page, name("bad"));
            });
          }
        }
      });
    });
  } finally {
    fs.rmSync(good.root, { recursive: true, force: true });
    fs.rmSync(bad.root, { recursive: true, force: true });
  }
});
