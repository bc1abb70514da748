// The text tables, the translation and format helpers, the choice of language and the
// stored preferences.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { hostPerFile, shown, text } = require("./lib/harness");
const { writeTree } = require("./lib/fixtures");

let host;
let dir;
const withPage = hostPerFile((h, d) => {
  host = h;
  dir = d;
});

// Rows whose wording is fixed, in both languages.
const EXACT = [
  ["rutasNoExisten", "Lo que elegiste ya no existe. ¿Lo moviste o lo borraste?", "What you chose no longer exists. Was it moved or deleted?"],
  ["nArchivos", "{n} archivos", "{n} files"],
  ["nCarpetas", "{n} carpetas", "{n} folders"],
  ["nComprimidos", "{n} archivos comprimidos", "{n} archives"],
  ["nElementosAComprimir", "{n} elementos a comprimir", "{n} items to compress"],
  ["bombaPrefijo", "Atención: al extraerlo ocupará {t}, ", "Warning: once extracted it will take up {t}, "],
  ["bombaAviso", "{x} veces lo que pesa. Revisa que tengas espacio y que confíes en quien te lo mandó.", "{x} times its size. Make sure you have room and that you trust whoever sent it."],
  ["nombresCifrados", "Los nombres de archivo también están cifrados. Escribe la contraseña para ver el contenido.", "The file names are encrypted too. Type the password to see the contents."],
  ["contenidoUno", "Contenido · 1 archivo{cif}", "Contents · 1 file{cif}"],
  ["contenidoN", "Contenido · {n} archivos{cif}", "Contents · {n} files{cif}"],
  ["sufijoCifrado", " · cifrado", " · encrypted"],
  ["contenidoCifrado", "Contenido (cifrado)", "Contents (encrypted)"],
  ["yNMas", "… y {n} más", "… and {n} more"],
  ["progresoDe", "{a} de {b}", "{a} of {b}"],
  ["faltan", "faltan ~{t}", "~{t} left"],
  ["minutos", "min", "min"],
  ["seCierraEn", "Se cierra en {s} s · ", "Closing in {s} s · "],
  ["mantenerAbierta", "Mantener abierta", "Keep open"],
  ["unoQuedoFuera", "1 archivo quedó fuera (no se pudo leer)", "1 file was left out (could not be read)"],
  ["nQuedaronFuera", "{n} archivos quedaron fuera (no se pudieron leer)", "{n} files were left out (could not be read)"],
  ["yaNoExiste", "ya no existe", "no longer exists"],
  ["unoYaNoExiste", "1 elemento ya no existe", "1 item no longer exists"],
  ["nYaNoExisten", "{n} elementos ya no existen", "{n} items no longer exist"],
  ["unoElementoFuera", "1 elemento quedó fuera", "1 item was left out"],
  ["nElementosFuera", "{n} elementos quedaron fuera", "{n} items were left out"],
  ["optPartes", "partes de {t}", "{t} parts"],
  ["statFinalValor", "{p} % del original", "{p}% of original"],
  ["version", "Versión {v} · Linux {arch}", "Version {v} · Linux {arch}"],
  ["avisoEjecutable", "«{n}» es un programa: al abrirlo, se va a ejecutar.", "“{n}” is a program: opening it will run it."],
  ["soloSiConfias", "Solo continúa si confías en quien te mandó este archivo.", "Only continue if you trust whoever sent you this file."],
  ["seQuitaran", "Se van a quitar del zip. No se puede deshacer:", "These will be removed from the zip. This can't be undone:"],
  ["noPasaVerificacion", "El comprimido se creó, pero tiene errores: {e}. No lo uses; vuelve a crearlo.", "The archive was created, but it has errors: {e}. Don't use it; create it again."],
  ["archivoDanado", "El comprimido parece dañado: {e}", "The archive looks damaged: {e}"],
  ["verificacionCancelada", " · verificación cancelada", " · check cancelled"],
  ["sfxAviso", "  ·  Windows puede mostrarle un aviso a quien lo reciba, porque el .exe no va firmado", "  ·  Windows may warn whoever receives it, because the .exe isn't signed"],
  ["apuntaOtraCopia", "Activado, pero abre otra copia de Morvek ({exe}). Pulsa «Volver a activar» para corregirlo.", "Turned on, but it opens another copy of Morvek ({exe}). Press “Turn on again” to fix it."],
  ["dobleClicAbreCon", "El doble clic abre con Morvek: {lista} ({n} de {total} tipos).", "Double-click opens with Morvek: {lista} ({n} of {total} types)."],
  ["filtroComprimidoExt", "Comprimido .{ext}", ".{ext} archive"],
  ["abriendoArchivo", "Abriendo {n}…", "Opening {n}…"],
  ["anadiendoN", "Añadiendo {n} elementos…", "Adding {n} items…"],
  ["quitarNDelZip", "Quitar {n} del zip", "Remove {n} from the zip"],
  ["nExtraidos", "{n} comprimidos extraídos", "{n} archives extracted"],
  ["verificadosSinErrores", "{n} archivos comprobados sin errores.", "{n} files checked with no errors."],
  ["avisoAes", "Sin la contraseña no hay forma de recuperar el contenido. Guárdala bien.", "Without the password there is no way to recover the contents. Keep it safe."],
  ["contrasenaCorta", "Contraseña corta: se recomiendan 8 caracteres o más.", "Short password: 8 characters or more is recommended."],
  ["avisoNoActivado", "El menú del clic derecho no está activado para tu cuenta.", "The right-click menu is not turned on for your account."],
  ["avisoOtraCopia", "El menú del clic derecho abre otra copia de Morvek.", "The right-click menu opens another copy of Morvek."],
  ["avisoSoloMasOpciones", "El menú del clic derecho solo aparece en «Mostrar más opciones».", "The right-click menu only appears under “Show more options”."],
  ["cancelando", "Cancelando…", "Cancelling…"],
  ["operacionCancelada", "Operación cancelada", "Cancelled"],
  ["algoSalioMal", "Algo salió mal", "Something went wrong"],
  ["noActivado", "No está activado.", "Not turned on."],
  ["soloClasico", "Activado solo en «Mostrar más opciones». Para verlo en el menú principal de Windows 11, pulsa «Activar para todo el equipo».", "Turned on only under “Show more options”. To see it in the main Windows 11 menu, press “Turn on for everyone”."],
  ["activadoW11yClasico", "Activado en el menú de Windows 11 y en «Mostrar más opciones».", "Turned on in the Windows 11 menu and under “Show more options”."],
  ["soloClasicoSinMsix", "Activado solo en «Mostrar más opciones». Esta copia de Morvek no puede aparecer en el menú principal de Windows 11.", "Turned on only under “Show more options”. This copy of Morvek can't appear in the main Windows 11 menu."],
  ["activadoGenerico", "Activado. Clic derecho sobre archivos, carpetas o archivos comprimidos.", "Turned on. Right-click files, folders or archives."],
  ["menuTienda", "Activado. Viene con la versión de la Microsoft Store y se quita al desinstalar Morvek.", "Turned on. It comes with the Microsoft Store version and goes away when you uninstall Morvek."],
  ["puestoPorInstalador", " Lo activó el instalador para todas las cuentas del equipo.", " The installer turned it on for every account on this PC."],
  ["soloTuCuenta", " Solo para tu cuenta de Windows.", " For your Windows account only."],
  ["noEnDesarrollo", "No disponible en desarrollo: la asociación apuntaría al .exe de prueba.", "Not available in development: the association would point at the test .exe."],
  ["yaEnAbrirConMaquina", "Morvek ya aparece en «Abrir con». Para abrir los comprimidos con doble clic, elígelo en Configuración de Windows.", "Morvek already shows up in “Open with”. To open archives by double-clicking, pick it in Windows Settings."],
  ["yaEnAbrirCon", "Morvek ya aparece en «Abrir con». Para el doble clic, elígelo en Configuración de Windows.", "Morvek already shows up in “Open with”. For double-click, pick it in Windows Settings."],
  ["seAbrenConOtro", "Los comprimidos se abren con el programa que ya tenías. Si prefieres Morvek, elígelo en Configuración de Windows.", "Archives open with the program you already had. If you prefer Morvek, pick it in Windows Settings."],
  ["seAbrioConfiguracion", "Se abrió Configuración de Windows: elige Morvek en cada tipo de archivo que quieras (.zip, .7z…). Windows pide que ese paso lo hagas tú.", "Windows Settings is open: pick Morvek for each file type you want (.zip, .7z…). Windows requires you to make that choice yourself."],
  // error codes
  ["CANCELLED", "Operación cancelada.", "Cancelled."],
  ["PASSWORD_REQUIRED", "El archivo está protegido con contraseña.", "This archive is password-protected."],
  ["WRONG_PASSWORD", "Contraseña incorrecta.", "Wrong password."],
  ["E_IO", "No se pudo leer o guardar un archivo: {d}", "Couldn't read or save a file: {d}"],
  ["E_ZIP", "No se pudo leer el zip: {d}", "Couldn't read the zip: {d}"],
  ["E_7Z", "No se pudo leer el 7z: {d}", "Couldn't read the 7z: {d}"],
  ["E_RAR", "No se pudo leer el rar: {d}", "Couldn't read the rar: {d}"],
  ["E_FORMATO", "Morvek no abre este tipo de archivo: {d}", "Morvek can't open this type of file: {d}"],
  ["E_GZ_UNO", "gzip comprime un solo archivo. Para carpetas o varios archivos usa tar.gz.", "gzip compresses a single file. For folders or several files use tar.gz."],
  ["E_NO_EXISTE", "No se encontró: {d}", "Not found: {d}"],
  ["E_NIVEL", "Nivel de compresión inválido: {d}", "Invalid compression level: {d}"],
  ["E_INSEGURA", "Por seguridad, se bloqueó un archivo que intentaba guardarse fuera de la carpeta elegida: {d}", "For your safety, a file that tried to save itself outside the chosen folder was blocked: {d}"],
  ["E_NADA", "No elegiste ningún archivo ni carpeta.", "You didn't choose any file or folder."],
  ["E_CLAVE_VACIA", "La contraseña no puede estar vacía.", "The password cannot be empty."],
  ["E_SIN_ENTRADA", "No está dentro del comprimido: {d}", "Not inside the archive: {d}"],
  ["E_SOLO_LECTURA", "Los archivos {d} solo se pueden abrir, no crear.", "{d} files can only be opened, not created."],
  ["E_INTERNO", "Error interno: {d}", "Internal error: {d}"],
  ["E_CONFIG", "No se pudo abrir Configuración de Windows: {d}", "Windows Settings could not be opened: {d}"],
  ["E_SOLO_WINDOWS", "Solo disponible en Windows.", "Only available on Windows."],
];

test("both text tables hold the same keys in one order, and every key the page uses", async () => {
  await withPage({}, async (page) => {
    const tables = await page.evaluate(() => ({ es: TEXTOS.es, en: TEXTOS.en }));
    const esKeys = Object.keys(tables.es);
    assert.equal(esKeys.length, 250);
    assert.deepEqual(Object.keys(tables.en), esKeys);
    for (const [key, es, en] of EXACT) {
      assert.equal(tables.es[key], es, key);
      assert.equal(tables.en[key], en, key);
    }
    for (const language of ["es", "en"]) {
      for (const [key, value] of Object.entries(tables[language])) {
        assert.ok(typeof value === "string" && value !== "", language + "." + key);
      }
    }

    // Keys of the markup, of the format and statistic tables, and every literal handed to T.
    const markup = await page.evaluate(() => {
      const keys = [];
      for (const attribute of ["data-t", "data-t-html", "data-t-title", "data-t-aria", "data-t-ph", "data-t-after"]) {
        for (const el of document.querySelectorAll("[" + attribute + "]")) keys.push(el.getAttribute(attribute));
      }
      for (const row of Object.values(FORMAT_INFO)) if (row.hint) keys.push(row.hint);
      for (const pair of Object.values(STAT_LABELS)) keys.push(...pair);
      return keys;
    });
    const script = ["main.js", "launches.js", "settings.js"]
      .map((file) => fs.readFileSync(path.join(__dirname, "../../src", file), "utf8"))
      .join("\n");
    const used = [...markup];
    for (const call of script.matchAll(/\bT\(([^()]*(?:\([^()]*\))?[^()]*)\)/g)) {
      for (const literal of call[1].matchAll(/"([A-Za-z_0-9]+)"/g)) used.push(literal[1]);
    }
    assert.ok(used.length > 100);
    const missing = [...new Set(used)].filter((key) => !(key in tables.es) || !(key in tables.en));
    assert.deepEqual(missing, []);
  });
});

// [function, arguments, language, expected]
const HELPERS = [
  ["T", ["nArchivos", { n: 3 }], "es", "3 archivos"],
  ["T", ["nArchivos", { n: 3 }], "en", "3 files"],
  ["T", ["sinEstaClave{n}y{n}", { n: 2 }], "en", "sinEstaClave2y2"],
  ["T", ["nArchivos", { n: "a$&b{n}" }], "es", "a$&b{n} archivos"],
  ["T", ["bombaPrefijo", { t: "1.00 GB", x: 9 }], "es", "Atención: al extraerlo ocupará 1.00 GB, "],
  ["calcular", ["es", "en-US"], "es", "es"],
  ["calcular", ["en", "es-MX"], "es", "en"],
  ["calcular", ["auto", "es-MX"], "es", "es"],
  ["calcular", ["auto", "ES"], "es", "es"],
  ["calcular", ["auto", "en-US"], "es", "en"],
  ["calcular", ["auto", "pt-BR"], "es", "en"],
  ["calcular", ["auto", ""], "es", "es"],
  ["calcular", ["otra", "fr"], "es", "en"],
  ["TError", ["E_NO_EXISTE\u0001/datos/a.txt"], "es", "No se encontró: /datos/a.txt"],
  ["TError", ["E_NO_EXISTE\u0001/datos/a.txt"], "en", "Not found: /datos/a.txt"],
  ["TError", ["E_RARO\u0001un detalle"], "es", "E_RARO: un detalle"],
  ["TError", ["E_IO"], "es", "No se pudo leer o guardar un archivo: "],
  ["TError", ["Nivel de compresión inválido"], "es", "Nivel de compresión inválido"],
  ["TError", ["E_INSEGURA\u0001a$&b{d}\u0001c"], "es", "Por seguridad, se bloqueó un archivo que intentaba guardarse fuera de la carpeta elegida: a$&b{d}\u0001c"],
  ["TError", ["CANCELLED"], "en", "Cancelled."],
  ["fmtBytes", [0], "es", "0 B"],
  ["fmtBytes", [1023], "es", "1023 B"],
  ["fmtBytes", [1024], "es", "1 KB"],
  ["fmtBytes", [1572864], "es", "1.5 MB"],
  ["fmtBytes", [1073741824], "es", "1.00 GB"],
  ["fmtBytes", [500.4], "es", "500 B"],
  ["fmtBytes", [5 * 1024 ** 4], "es", "5120.00 GB"],
  ["fmtSecs", [59499], "es", "59 s"],
  ["fmtSecs", [59500], "es", "1 min 0 s"],
  ["fmtSecs", [125000], "en", "2 min 5 s"],
  ["fmtTiempo", [999], "es", "999 ms"],
  ["fmtTiempo", [1260], "es", "1.3 s"],
  ["fmtDate", [1797152700], "es", "13/12/2026 09:05"],
  ["fmtDate", [1797152700], "en", "12/13/2026 09:05"],
  ["fmtDate", [null], "es", ""],
  ["fmtDate", [1e17], "es", ""],
  ["parentDir", ["C:\\datos\\a.zip"], "es", "C:\\datos"],
  ["parentDir", ["/datos/sub/a.zip"], "es", "/datos/sub"],
  ["parentDir", ["a.zip"], "es", null],
  ["parentDir", ["/a.zip"], "es", null],
];

test("translation, language and format helpers", async () => {
  await withPage({ timezoneId: "UTC" }, async (page) => {
    const results = await page.evaluate((cases) => {
      const functions = { T, TError, fmtBytes, fmtSecs, fmtTiempo, fmtDate, parentDir, calcular: Idioma.calcular };
      return cases.map(([name, args, language]) => {
        Idioma.aplicar(language);
        return functions[name](...args);
      });
    }, HELPERS);
    HELPERS.forEach(([name, args, language, expected], i) => {
      assert.equal(results[i], expected, name + "(" + JSON.stringify(args) + ") in " + language);
    });
    // A key missing from English falls back to Spanish.
    const fallback = await page.evaluate(() => {
      Idioma.aplicar("en");
      const kept = TEXTOS.en.listo;
      delete TEXTOS.en.listo;
      const shown = T("listo");
      TEXTOS.en.listo = kept;
      return shown;
    });
    assert.equal(fallback, "Listo");
  });
});

test("the language follows the stored choice, else the browser's", async () => {
  const cases = [
    ["es", "en-US", "es", "Arrastra archivos o carpetas aquí"],
    ["en", "es-MX", "en", "Drag files or folders here"],
    ["auto", "es-MX", "es", "Arrastra archivos o carpetas aquí"],
    ["auto", "en-US", "en", "Drag files or folders here"],
    ["auto", "pt-BR", "en", "Drag files or folders here"],
  ];
  for (const [idioma, locale, lang, title] of cases) {
    await withPage({ locale, storage: { "morvek.prefs": JSON.stringify({ idioma }) } }, async (page) => {
      assert.equal(await page.evaluate(() => document.documentElement.lang), lang, idioma + " " + locale);
      assert.equal(await text(page, ".dz-title"), title);
      const placeholder = await page.locator("#password").getAttribute("placeholder");
      assert.equal(placeholder, lang === "en" ? "Password" : "Contraseña");
      const aria = await page.locator("#btn-settings").getAttribute("aria-label");
      assert.equal(aria, lang === "en" ? "Settings" : "Ajustes");
    });
  }
});

const DEFAULTS = { format: "zip", level: "balanced", autoClose: true, verifyAfter: false, volumeSize: "0", idioma: "auto" };

test("stored preferences: unreadable text, partial objects and storage that throws", async () => {
  const cases = [
    ["not JSON", { storage: { "morvek.prefs": "{nope" } }, DEFAULTS],
    ["a number", { storage: { "morvek.prefs": "7" } }, DEFAULTS],
    ["level only", { storage: { "morvek.prefs": '{"level":"max"}' } }, { ...DEFAULTS, level: "max" }],
    ["storage throws", { brokenStorage: true }, DEFAULTS],
  ];
  const input = path.join(writeTree(path.join(dir, "preferencias"), { "nota.txt": "hola" }), "nota.txt");
  for (const [name, options, expected] of cases) {
    await withPage(options, async (page) => {
      assert.deepEqual(await page.evaluate(() => loadPrefs()), expected, name);
      // The page still takes a selection and offers the remembered choices.
      await host.drop([input]);
      await shown(page, "#mode-compress");
      assert.equal(await page.evaluate(() => radioValue("level")), expected.level, name);
      assert.equal(await page.evaluate(() => radioValue("format")), "zip", name);
    });
  }
});
