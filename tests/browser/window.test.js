// The real program's window under Xvfb: a file dragged in from another X client becomes the
// selection, and Enter compresses it to disk; launches from the command line run and the
// window closes by itself after a direct action.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { spawn, spawnSync, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { ARTIFACTS, scratch } = require("./lib/harness");
const { run7zz, writeTree } = require("./lib/fixtures");
const { freePort, inspectPage } = require("./lib/inspector");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves with the first line of `stream` that `match` accepts.
function lineOf(stream, match, what, timeout = 20000) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    const timer = setTimeout(() => reject(new Error("no " + what)), timeout);
    lines.on("line", (line) => {
      if (match(line)) {
        clearTimeout(timer);
        resolve(line);
      }
    });
  });
}

async function until(check, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    const value = check();
    if (value) return value;
    await sleep(100);
  }
  throw new Error("timed out waiting for " + what);
}

const program = process.env.MORVEK_PROGRAM;
const dragSource = process.env.MORVEK_DRAG_SOURCE;

// Runs `body` with a fresh Xvfb display, private XDG folders in a scratch folder, and a list
// of child processes that are ended afterwards.
async function onDisplay(body) {
  assert.ok(program && dragSource, "MORVEK_PROGRAM and MORVEK_DRAG_SOURCE name the programs");
  const dir = scratch("morvek-window-");
  const children = [];
  try {
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    children.push(xvfb);
    const display = ":" + (await lineOf(xvfb.stdio[3], (line) => /^\d+$/.test(line), "display number"));
    const env = { ...process.env, DISPLAY: display, GDK_BACKEND: "x11" };
    delete env.WAYLAND_DISPLAY;
    for (const name of ["XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"]) {
      env[name] = path.join(dir, name.toLowerCase());
      fs.mkdirSync(env[name], { mode: 0o700 });
    }
    await body({ dir, env, children });
  } finally {
    for (const child of children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    }
    // Each program runs in a process group of its own, with the web view's helper processes:
    // they may write their caches for a moment after the program ended, so the folder is
    // removed once every group is empty.
    for (const child of children) {
      await until(() => !groupAlive(child.pid), `the processes of group ${child.pid} to end`, 15000)
        .catch(() => process.kill(-child.pid, "SIGKILL"));
    }
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}

// Whether any process is left in the group `pid` leads (none for a child not started
// detached, which leads no group).
function groupAlive(pid) {
  try {
    process.kill(-pid, 0);
    return true;
  } catch (error) {
    return error.code !== "ESRCH";
  }
}

// The id of a visible window titled exactly `title`, or null.
function windowTitled(xdotool, title) {
  try {
    return xdotool("search", "--onlyvisible", "--name", "^" + title + "$").split("\n")[0] || null;
  } catch {
    return null;
  }
}

// Morvek started with `args` under the locale `locale` (which gives the page its language),
// the page of its window (through the inspector), and the window's id for real input.
async function startInspected({ env, dir, children }, args, locale = "es_ES.UTF-8") {
  const port = await freePort();
  const morvek = spawn(program, args, {
    // Under Xvfb the web view's DMA-BUF renderer leaves the first frame on the screen, so the
    // screenshots would show a page long gone; the shared-memory renderer shows each frame.
    env: { ...env, LC_ALL: locale, WEBKIT_INSPECTOR_HTTP_SERVER: "127.0.0.1:" + port, WEBKIT_DISABLE_DMABUF_RENDERER: "1" },
    cwd: dir, stdio: ["ignore", "ignore", "pipe"], detached: true,
  });
  children.push(morvek);
  // Everything the program writes to its error output, once no process holds it open any more.
  let errorText = "";
  morvek.stderr.setEncoding("utf8").on("data", (chunk) => (errorText += chunk));
  const errorOutput = new Promise((resolve) => morvek.stderr.on("close", () => resolve(errorText)));
  const page = await inspectPage(port);
  await page.waitFor(`document.readyState === "complete"`, "the page");
  const xdotool = (...a) => execFileSync("xdotool", a, { env, encoding: "utf8" }).trim();
  const window = await until(() => windowTitled(xdotool, "Morvek"), "the Morvek window");
  // A real click at the middle of the element `selector` (or `dy` px below its top).
  const click = async (selector, dy = null) => {
    const [x, y] = await page.evaluate(`(() => {
      const box = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return [Math.round(box.left + box.width / 2), Math.round(box.top + ${dy === null ? "box.height / 2" : dy})];
    })()`);
    xdotool("mousemove", "--window", window, "--sync", String(x), String(y));
    xdotool("click", "1");
  };
  // Resolves once the page has drawn two frames since the call: the screen shows its state.
  const drawn = async () => {
    const mark = Math.random();
    await page.evaluate(`(requestAnimationFrame(() => requestAnimationFrame(() => (window.__drawn = ${mark}))), 0)`);
    await page.waitFor(`window.__drawn === ${mark}`, "two frames");
  };
  const shot = async (name) => {
    await drawn();
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    execFileSync(dragSource, ["--shot", path.join(ARTIFACTS, name + ".png")], { env });
  };
  // Waits until `expression` holds on the page of the open window: a program that ended
  // meanwhile fails at once, saying what was awaited.
  const whileOpen = async (expression, what, limit = 60000) => {
    const end = Date.now() + limit;
    for (;;) {
      const ended = () => morvek.exitCode ?? morvek.signalCode;
      assert.equal(ended(), null, `the window closed while waiting for ${what}`);
      const value = await page.evaluate(expression).catch((error) => {
        assert.equal(ended(), null, `the window closed while waiting for ${what}`);
        throw error;
      });
      if (value) return value;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await sleep(100);
    }
  };
  return { morvek, page, window, xdotool, click, shot, whileOpen, errorOutput };
}

// The state of the page's launch queue once it stands still: its error line, the selection,
// the jobs left, and whether a countdown or a resume of the queue is armed.
const QUEUE_AT_REST = `!busy && !cliRunning && (isShown($("error")) || isShown($("result")))`;
const queueState = `({
  error: isShown($("error")) ? $("error-msg").textContent : null,
  selected: selected.map((p) => p.name),
  waiting: cliQueue.map((job) => job.paths.map((p) => p.split("/").pop())),
  countdown: autoCloseTimer !== null || isShown($("result-autoclose")),
  resume: cliResumeTimer !== null,
})`;
const PASSWORD_ASKED = "El archivo está protegido con contraseña. Escríbela y vuelve a extraer.";
// Settles, once the page counts the last second before it closes the window, with every text
// the countdown line showed: the page sends it then, before the window is gone.
const COUNTED_DOWN = `new Promise((resolve) => {
  const line = $("result-autoclose");
  const texts = [];
  const look = () => {
    if (autoCloseTimer === null || !isShown(line) || texts[texts.length - 1] === line.textContent) return;
    texts.push(line.textContent);
    if (autoCloseLeft === 1) resolve(texts);
  };
  look();
  new MutationObserver(look).observe(line, { attributes: true, childList: true, subtree: true, characterData: true });
})`;
const COUNTDOWN_TEXTS = [3, 2, 1].map((s) => `Se cierra en ${s} s · Mantener abierta`);

// Types the password the page asks for and presses Enter; resolves once the page counted down
// its three seconds to closing the window.
async function typePasswordUntilCountedDown({ page, window, xdotool }) {
  const countdown = page.settled(COUNTED_DOWN);
  xdotool("windowfocus", "--sync", window);
  xdotool("type", "--delay", "50", "secreto");
  xdotool("key", "Return");
  assert.deepEqual(await countdown, COUNTDOWN_TEXTS);
}

// Resolves with the exit code of `child`, or the name of the signal that ended it.
const exited = (child) =>
  new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode ?? child.signalCode);
    else child.once("exit", (code, signal) => resolve(code ?? signal));
  });

// Drags `input` from another X client onto the middle of the window; resolves once the drag
// source says the window took the drop.
async function dragOnto({ env, children }, { window, xdotool }, input) {
  const source = spawn(dragSource, ["--drag", input], { env, stdio: ["ignore", "pipe", "inherit"] });
  children.push(source);
  const sent = new Promise((resolve) => {
    readline.createInterface({ input: source.stdout }).on("line", (line) => line === "sent" && resolve());
  });
  await lineOf(source.stdout, (line) => line === "ready", "drag source");

  const geometry = xdotool("getwindowgeometry", "--shell", window);
  const at = Object.fromEntries(geometry.split("\n").map((l) => l.split("=")));
  const target = [Number(at.X) + Math.round(Number(at.WIDTH) / 2), Number(at.Y) + Math.round(Number(at.HEIGHT) / 2)];
  xdotool("mousemove", "40", "40");
  await sleep(200);
  xdotool("mousedown", "1");
  for (let step = 1; step <= 12; step++) {
    await sleep(60);
    const x = Math.round(40 + ((target[0] - 40) * step) / 12);
    const y = Math.round(40 + ((target[1] - 40) * step) / 12);
    xdotool("mousemove", String(x), String(y));
  }
  await sleep(300);
  xdotool("mouseup", "1");
  await Promise.race([sent, sleep(10000).then(() => Promise.reject(new Error("the window never took the drop")))]);
}

test("a file dragged from another X client is compressed with Enter", { timeout: 120000 }, () => onDisplay(async (display) => {
  const { dir } = display;
  const input = path.join(writeTree(path.join(dir, "docs"), { "carta.txt": "Querida Ana:\n".repeat(200) }), "carta.txt");
  const started = await startInspected(display, []);
  const { page, window, xdotool, shot, whileOpen } = started;
  await page.waitFor(`mode === null && !busy`, "the empty window");
  await dragOnto(display, started, input);

  // The selection shows with its suggested name; Enter compresses.
  const output = path.join(dir, "docs", "carta.zip");
  await whileOpen(`mode === "compress" && isShown($("selection")) && !busy &&
    selected.map((p) => p.name).join() === "carta.txt" && $("out-path").value === ${JSON.stringify(output)}`,
  "the dropped file as the selection, with its suggested name");
  // No window manager runs: give the window the keyboard focus directly.
  xdotool("windowfocus", "--sync", window);
  xdotool("key", "Return");
  await whileOpen(`!busy && isShown($("result")) && lastOutput === ${JSON.stringify(output)}`, "the result card of carta.zip");
  await shot("window-drop-compressed");
  const check = run7zz(["l", output]);
  assert.equal(check.status, 0, check.out);
  assert.match(check.out, /carta\.txt/);
  assert.equal(run7zz(["t", output]).status, 0);
}));

test("Morvek --extract-here handed to the open window extracts beside the archive, counts down, closes and exits 0", { timeout: 120000 }, () => onDisplay(async (display) => {
  const { dir, env, children } = display;
  const archive = path.join(dir, "fotos.zip");
  const made = spawnSync("python3", ["-c", "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('fotos/playa.jpg', 'arena')", archive]);
  assert.equal(made.status, 0);
  const { morvek, page } = await startInspected(display, []);
  const code = exited(morvek);
  await page.waitFor(`mode === null && !busy`, "the empty window");
  const countdown = page.settled(COUNTED_DOWN);
  const menuAction = spawn(program, ["--extract-here", archive], { env, cwd: dir, stdio: "ignore", detached: true });
  children.push(menuAction);
  assert.equal(await exited(menuAction), 0);
  // Three one-second steps stand between the result and the close.
  assert.deepEqual(await countdown, COUNTDOWN_TEXTS);
  assert.equal(await code, 0);
  assert.equal(fs.readFileSync(path.join(dir, "fotos", "playa.jpg"), "utf8"), "arena");
}));

test("three --compress-zip launches 150 ms apart make one archive, then the window closes", { timeout: 120000 }, () => onDisplay(async ({ dir, env, children }) => {
  const inputs = ["a.txt", "b.txt", "c.txt"].map((name) => path.join(writeTree(path.join(dir, "tres"), { [name]: name }), name));
  const first = spawn(program, ["--compress-zip", inputs[0]], { env, cwd: dir, stdio: "ignore", detached: true });
  children.push(first);
  const code = exited(first);
  const later = [];
  for (const input of inputs.slice(1)) {
    await sleep(150);
    const handOver = spawn(program, ["--compress-zip", input], { env, cwd: dir, stdio: "ignore", detached: true });
    children.push(handOver);
    later.push(exited(handOver));
  }
  assert.deepEqual(await Promise.all(later), [0, 0]);
  assert.equal(await code, 0);
  const archives = fs.readdirSync(path.join(dir, "tres")).filter((name) => name.endsWith(".zip"));
  assert.equal(archives.length, 1, archives.join(", "));
  const listing = run7zz(["l", "-ba", "-slt", path.join(dir, "tres", archives[0])]);
  assert.deepEqual([...listing.out.matchAll(/^Path = (.*)$/gm)].map((m) => m[1]).sort(), ["a.txt", "b.txt", "c.txt"]);
}));

test("with closing by itself turned off in the settings, a menu action leaves the window open", { timeout: 120000 }, () => onDisplay(async (display) => {
  const { dir, env, children } = display;
  const archive = path.join(dir, "notas.zip");
  const made = spawnSync("python3", ["-c", "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('notas/lunes.txt', 'cita')", archive]);
  assert.equal(made.status, 0);
  const { page, window, xdotool, whileOpen } = await startInspected(display, []);
  await page.waitFor(`mode === null && !busy && loadPrefs().autoClose === true`, "the empty window, closing by itself");
  // With the keyboard, as a user without a mouse would: the gear is the first stop, then the
  // card's "Cerrar"; without a registry store the menu and default-app buttons are disabled,
  // so the next stop is the box, ticked by default.
  xdotool("windowfocus", "--sync", window);
  xdotool("key", "--delay", "150", "Tab", "Return", "Tab", "Tab", "space");
  await page.waitFor(`!$("pref-autoclose").checked && loadPrefs().autoClose === false`, "the box unticked and saved");

  const menuAction = spawn(program, ["--extract-here", archive], { env, cwd: dir, stdio: "ignore", detached: true });
  children.push(menuAction);
  assert.equal(await exited(menuAction), 0);
  const extracted = path.join(dir, "notas", "lunes.txt");
  await whileOpen(`${QUEUE_AT_REST} && selected.map((p) => p.name).join() === "notas.zip"`, "the result of notas.zip");
  // No countdown is armed that would close the window.
  assert.deepEqual(await page.evaluate(queueState), { error: null, selected: ["notas.zip"], waiting: [], countdown: false, resume: false });
  assert.equal(await page.evaluate(`$("result-title").textContent`), "Extracción completa");
  assert.equal(fs.readFileSync(extracted, "utf8"), "cita");
}));

test("--extract-here on three archives waits for the password of the second, then extracts the third and closes", { timeout: 180000 }, () => onDisplay(async (display) => {
  const { dir } = display;
  const made = spawnSync("python3", ["-c", "import sys, zipfile\nfor name in sys.argv[1:]:\n    with zipfile.ZipFile(name + '.zip', 'w') as z: z.writestr(name + '/' + name + '.txt', name)", "uno", "dos"], { cwd: dir });
  assert.equal(made.status, 0);
  writeTree(path.join(dir, "fuente"), { "cif.txt": "cifrado" });
  const locked = run7zz(["a", "-bd", "-tzip", "-psecreto", "-mem=AES256", path.join(dir, "cif.zip"), path.join(dir, "fuente", "cif.txt")]);
  assert.equal(locked.status, 0, locked.out);
  const { morvek, page, window, xdotool, shot, whileOpen } =
    await startInspected(display, ["--extract-here", ...["uno", "cif", "dos"].map((n) => path.join(dir, n + ".zip"))]);
  const code = exited(morvek);
  await whileOpen(`${QUEUE_AT_REST} && selected.map((p) => p.name).join() === "cif.zip"`, "the password request of cif.zip");
  assert.equal(fs.readFileSync(path.join(dir, "uno", "uno.txt"), "utf8"), "uno");
  // Nothing but the user moves the queue on: dos.zip waits and no countdown or resume is
  // armed that could close the window or take the request away, however long the user takes.
  assert.deepEqual(await page.evaluate(queueState),
    { error: PASSWORD_ASKED, selected: ["cif.zip"], waiting: [["cif.zip"], ["dos.zip"]], countdown: false, resume: false });
  await shot("window-launch-password");
  assert.equal(fs.existsSync(path.join(dir, "dos")), false, "dos.zip was extracted before the password was typed");

  // The password field has the focus; Enter extracts into the folder named after the archive.
  await typePasswordUntilCountedDown({ page, window, xdotool });
  assert.equal(await code, 0);
  const cif = path.join(dir, "cif", "cif.txt");
  const dos = path.join(dir, "dos", "dos.txt");
  assert.equal(fs.readFileSync(cif, "utf8"), "cifrado");
  assert.equal(fs.readFileSync(dos, "utf8"), "dos");
}));

// Zips in `dir` holding `name`/`name`.txt with the text `name`, and cif.zip, which needs the
// password "secreto"; answers the path of each extracted text by its name.
function launchArchives(dir, names) {
  const made = spawnSync("python3", ["-c", "import sys, zipfile\nfor name in sys.argv[1:]:\n    with zipfile.ZipFile(name + '.zip', 'w') as z: z.writestr(name + '/' + name + '.txt', name)", ...names], { cwd: dir });
  assert.equal(made.status, 0);
  writeTree(path.join(dir, "fuente"), { "cif.txt": "cifrado" });
  const locked = run7zz(["a", "-bd", "-tzip", "-psecreto", "-mem=AES256", path.join(dir, "cif.zip"), path.join(dir, "fuente", "cif.txt")]);
  assert.equal(locked.status, 0, locked.out);
  return (name) => path.join(dir, name, name + ".txt");
}

// A later launch handed to the running window: resolves once that process ended, with its code.
function handOver(display, args) {
  const later = spawn(program, args, { env: display.env, cwd: display.dir, stdio: "ignore", detached: true });
  display.children.push(later);
  return exited(later);
}

const asksForCif = `${QUEUE_AT_REST} && selected.map((p) => p.name).join() === "cif.zip" && isShown($("error"))`;

test("a later --extract-here while the queue asks for a password waits behind it; the request holds the window until the user typed it", { timeout: 240000 }, () => onDisplay(async (display) => {
  const { dir } = display;
  const extracted = launchArchives(dir, ["uno", "tres", "cuatro"]);
  const { morvek, page, window, xdotool, shot, whileOpen } =
    await startInspected(display, ["--extract-here", ...["uno", "cif", "tres"].map((n) => path.join(dir, n + ".zip"))]);
  const code = exited(morvek);
  await whileOpen(asksForCif, "the password request of cif.zip");
  assert.equal(fs.readFileSync(extracted("uno"), "utf8"), "uno");

  // Another menu action now: it joins the queue behind the request, which stays.
  assert.equal(await handOver(display, ["--extract-here", path.join(dir, "cuatro.zip")]), 0);
  await whileOpen(`${asksForCif} && cliQueue.length === 3`, "cuatro.zip queued behind the request");
  assert.deepEqual(await page.evaluate(queueState),
    { error: PASSWORD_ASKED, selected: ["cif.zip"], waiting: [["cif.zip"], ["tres.zip"], ["cuatro.zip"]], countdown: false, resume: false });
  await shot("window-launch-waits-behind-password");
  for (const name of ["cif", "tres", "cuatro"]) assert.equal(fs.existsSync(path.join(dir, name)), false, name + " extracted before the password");

  await typePasswordUntilCountedDown({ page, window, xdotool });
  assert.equal(await code, 0);
  assert.equal(fs.readFileSync(path.join(dir, "cif", "cif.txt"), "utf8"), "cifrado");
  for (const name of ["uno", "tres", "cuatro"]) assert.equal(fs.readFileSync(extracted(name), "utf8"), name);
}));

test("a self-extractor saved on a password request counts nothing down: the request comes back and the archive is extracted", { timeout: 240000 }, () => onDisplay(async (display) => {
  const { dir } = display;
  launchArchives(dir, []);
  const { morvek, page, window, xdotool, click, shot, whileOpen } = await startInspected(display, ["--extract-here", path.join(dir, "cif.zip")]);
  const code = exited(morvek);
  await whileOpen(asksForCif, "the password request of cif.zip");

  // "Crear .exe", and Enter in GTK's save dialog takes the suggested cif.exe.
  await click("#btn-sfx");
  const saveDialog = await until(() => windowTitled(xdotool, "Guardar el autoextraíble"), "the save dialog", 60000);
  xdotool("windowfocus", "--sync", saveDialog);
  xdotool("key", "Return");
  await whileOpen(`!busy && isShown($("result")) && $("result-title").textContent === "Autoextraíble creado"`, "the self-extractor's result");
  assert.ok(fs.statSync(path.join(dir, "cif.exe")).size > fs.statSync(path.join(dir, "cif.zip")).size);
  assert.equal(await page.evaluate(`autoCloseTimer === null && !isShown($("result-autoclose"))`), true, "a countdown runs while cif.zip waits");

  // 300 ms after that card the job runs again and asks again; the window stays meanwhile.
  await whileOpen(asksForCif, "the password request of cif.zip again");
  assert.deepEqual(await page.evaluate(queueState),
    { error: PASSWORD_ASKED, selected: ["cif.zip"], waiting: [["cif.zip"]], countdown: false, resume: false });
  await shot("window-password-asked-again-after-sfx");
  await typePasswordUntilCountedDown({ page, window, xdotool });
  assert.equal(await code, 0);
  assert.equal(fs.readFileSync(path.join(dir, "cif", "cif.txt"), "utf8"), "cifrado");
}));

// Each case: the later launch's arguments (besides the folder), and the state its job leaves.
const LATER_LAUNCHES = [
  { name: "--compress nota.txt", args: (dir) => ["--compress", path.join(dir, "nota.txt")],
    shows: `mode === "compress" && isShown($("mode-compress")) && selected.map((p) => p.name).join() === "nota.txt" && $("out-path").value !== ""` },
  { name: "fotos.zip", args: (dir) => [path.join(dir, "fotos.zip")],
    shows: `mode === "extract" && isShown($("mode-extract")) && selected.map((p) => p.name).join() === "fotos.zip" && $("preview-list").children.length === 1` },
];

for (const later of LATER_LAUNCHES) {
  test(`Morvek ${later.name} while a password is asked for is not overwritten: it shows once the archive was extracted`, { timeout: 240000 }, () => onDisplay(async (display) => {
    const { dir } = display;
    launchArchives(dir, ["fotos"]);
    writeTree(dir, { "nota.txt": "leche, pan" });
    const { morvek, page, window, xdotool, shot, whileOpen } = await startInspected(display, ["--extract-here", path.join(dir, "cif.zip")]);
    await whileOpen(asksForCif, "the password request of cif.zip");
    assert.equal(await handOver(display, later.args(dir)), 0);
    await whileOpen(`${asksForCif} && cliQueue.length + (cliBatch ? 1 : 0) === 2`, "the later launch queued behind the request");

    xdotool("windowfocus", "--sync", window);
    xdotool("type", "--delay", "50", "secreto");
    xdotool("key", "Return");
    await whileOpen(`!busy && !cliRunning && cliQueue.length === 0 && cliBatch === null && ${later.shows}`, "the later launch's selection");
    assert.equal(fs.readFileSync(path.join(dir, "cif", "cif.txt"), "utf8"), "cifrado");
    assert.deepEqual(await page.evaluate(`({ countdown: autoCloseTimer !== null, autoMode })`), { countdown: false, autoMode: false });
    await shot("window-later-launch-after-password-" + later.name.replace(/\W+/g, "-"));
    assert.equal(fs.existsSync(path.join(dir, "fotos")), false, "fotos.zip was extracted");
    if (later.name.startsWith("--compress")) {
      // Its form compresses with Enter, to the archive it suggests.
      xdotool("key", "Return");
      await whileOpen(`!busy && isShown($("result")) && lastOutput === ${JSON.stringify(path.join(dir, "nota.zip"))}`, "nota.zip written");
      const listing = run7zz(["l", "-ba", "-slt", path.join(dir, "nota.zip")]);
      assert.deepEqual([...listing.out.matchAll(/^Path = (.*)$/gm)].map((m) => m[1]), ["nota.txt"]);
    }
    assert.equal(morvek.exitCode, null, "the window closed");
  }));
}

test("Quitar on the password request of --extract-here a.zip b.zip extracts b.zip, counts down and exits 0", { timeout: 240000 }, () => onDisplay(async (display) => {
  const { dir } = display;
  const extracted = launchArchives(dir, ["dos"]);
  const { morvek, page, click, shot, whileOpen } = await startInspected(display, ["--extract-here", ...["cif", "dos"].map((n) => path.join(dir, n + ".zip"))]);
  const code = exited(morvek);
  await whileOpen(asksForCif, "the password request of cif.zip");
  assert.equal(fs.existsSync(path.join(dir, "dos")), false);
  await shot("window-quitar-on-password-request");
  const countdown = page.settled(COUNTED_DOWN);
  // Awaited below once dos.zip is there; a window gone before says so through the wait.
  countdown.catch(() => {});
  await click("#btn-clear");
  await until(() => fs.existsSync(extracted("dos")), "dos.zip extracted", 60000);
  assert.deepEqual(await countdown, COUNTDOWN_TEXTS);
  assert.equal(await code, 0);
  assert.equal(fs.readFileSync(extracted("dos"), "utf8"), "dos");
  assert.equal(fs.existsSync(path.join(dir, "cif")), false);
}));

// ---- launched paths that are gone, and Quitar of the user's own selection ----

// The state once the queue has ended on a result card: the card's title, its skipped list as
// the user reads it, and whether a countdown is armed.
const ENDED_ON_CARD = `!busy && !cliRunning && cliQueue.length === 0 && cliBatch === null && isShown($("result"))`;
const cardState = `({
  title: $("result-title").textContent,
  summary: $("result-skipped-summary").textContent,
  skipped: isShown($("result-skipped")) ? [...document.querySelectorAll("#result-skipped-list li")].map((li) => li.innerText) : [],
  countdown: autoCloseTimer !== null || isShown($("result-autoclose")),
})`;

// Each case: the files to make, the launch, whether it is handed over while cif.zip asks for
// its password (then `remove` is deleted while it waits, and Quitar clears the request), the
// launched paths the card names as gone (none: the window counts down and closes), and what
// is on disk afterwards.
const GONE_LAUNCHES = [
  {
    name: "--compress-zip a.txt b.txt waiting behind a password request, b.txt deleted, then Quitar",
    files: { "docs/a.txt": "a", "docs/b.txt": "b" },
    launch: ["--compress-zip", "docs/a.txt", "docs/b.txt"],
    behindRequest: true,
    remove: ["docs/b.txt"],
    named: ["docs/b.txt"],
    title: "Comprimido creado",
    check: (dir) => assert.deepEqual(zipListing(path.join(dir, "docs", "a.zip")), ["a.txt"]),
  },
  {
    name: "--extract-here borrado.zip uno.zip where borrado.zip no longer exists",
    files: {},
    archives: ["uno"],
    launch: ["--extract-here", "borrado.zip", "uno.zip"],
    named: ["borrado.zip"],
    title: "Extracción completa",
    check: (dir) => assert.equal(fs.readFileSync(path.join(dir, "uno", "uno.txt"), "utf8"), "uno"),
  },
  {
    name: "--compress-zip a.txt b.txt waiting behind a password request, both there, then Quitar",
    files: { "docs/a.txt": "a", "docs/b.txt": "b" },
    launch: ["--compress-zip", "docs/a.txt", "docs/b.txt"],
    behindRequest: true,
    named: [],
    check(dir) {
      const made = fs.readdirSync(path.join(dir, "docs")).filter((n) => n.endsWith(".zip"));
      assert.equal(made.length, 1, made.join(", "));
      assert.deepEqual(zipListing(path.join(dir, "docs", made[0])), ["a.txt", "b.txt"]);
    },
  },
];

const zipListing = (archive) => {
  const listing = run7zz(["l", "-ba", "-slt", archive]);
  assert.equal(listing.status, 0, listing.out);
  return [...listing.out.matchAll(/^Path = (.*)$/gm)].map((m) => m[1]).sort();
};

for (const c of GONE_LAUNCHES) {
  test(`Morvek ${c.name}: ${c.named.length ? "the card names what was gone and the window stays" : "nothing named, it counts down and closes"}`,
    { timeout: 240000 }, () => onDisplay(async (display) => {
      const { dir } = display;
      launchArchives(dir, c.archives || []);
      writeTree(dir, c.files);
      const launched = [c.launch[0], ...c.launch.slice(1).map((p) => path.join(dir, p))];
      const started = await startInspected(display, c.behindRequest ? ["--extract-here", path.join(dir, "cif.zip")] : launched);
      const { morvek, page, click, shot, whileOpen } = started;
      const code = exited(morvek);
      let countdown = null;
      if (c.behindRequest) {
        await whileOpen(asksForCif, "the password request of cif.zip");
        assert.equal(await handOver(display, launched), 0);
        await whileOpen(`${asksForCif} && cliBatch === null && cliQueue.length === 2`, "the launch queued behind the request");
        for (const p of c.remove || []) fs.rmSync(path.join(dir, p));
        if (c.named.length === 0) {
          countdown = page.settled(COUNTED_DOWN);
          // Awaited below; a window gone before says so through the wait.
          countdown.catch(() => {});
        }
        await click("#btn-clear");
      }
      if (c.named.length === 0) {
        assert.deepEqual(await countdown, COUNTDOWN_TEXTS);
        assert.equal(await code, 0);
      } else {
        await whileOpen(ENDED_ON_CARD, "the card the queue ends on");
        assert.deepEqual(await page.evaluate(cardState),
          { title: c.title, summary: "1 elemento quedó fuera", skipped: c.named.map((p) => path.join(dir, p) + " — ya no existe"), countdown: false });
        await shot("window-gone-named-" + c.launch.slice(1).map((p) => path.basename(p, path.extname(p))).join("-"));
        assert.equal(morvek.exitCode, null, "the window closed");
      }
      assert.equal(fs.existsSync(path.join(dir, "cif")), false, "cif.zip was extracted");
      c.check(dir);
    }));
}

test("Quitar of a file dragged in while --extract-here cif.zip uno.zip asks for a password brings the request back", { timeout: 240000 }, () => onDisplay(async (display) => {
  const { dir } = display;
  const extracted = launchArchives(dir, ["uno"]);
  writeTree(dir, { "nota.txt": "leche, pan" });
  const started = await startInspected(display, ["--extract-here", ...["cif", "uno"].map((n) => path.join(dir, n + ".zip"))]);
  const { morvek, page, click, shot, whileOpen } = started;
  const code = exited(morvek);
  await whileOpen(asksForCif, "the password request of cif.zip");
  await dragOnto(display, started, path.join(dir, "nota.txt"));
  await whileOpen(`!busy && mode === "compress" && isShown($("selection")) && selected.map((p) => p.name).join() === "nota.txt"`,
    "nota.txt as the selection");
  await shot("window-drop-while-password-asked");
  await click("#btn-clear");
  // The request comes back; nothing else ran and nothing closes the window.
  await whileOpen(asksForCif, "the password request of cif.zip again");
  assert.deepEqual(await page.evaluate(queueState),
    { error: PASSWORD_ASKED, selected: ["cif.zip"], waiting: [["cif.zip"], ["uno.zip"]], countdown: false, resume: false });
  await shot("window-password-asked-again-after-quitar");
  for (const name of ["cif", "uno"]) assert.equal(fs.existsSync(path.join(dir, name)), false, name + ".zip was extracted");

  await typePasswordUntilCountedDown(started);
  assert.equal(await code, 0);
  assert.equal(fs.readFileSync(path.join(dir, "cif", "cif.txt"), "utf8"), "cifrado");
  assert.equal(fs.readFileSync(extracted("uno"), "utf8"), "uno");
}));

// ---- stop signals while a dialog is open ----

// Every file under `folder` with its bytes, by relative name.
function contentsOf(folder) {
  const files = {};
  for (const name of fs.readdirSync(folder, { recursive: true })) {
    const full = path.join(folder, name);
    files[name] = fs.statSync(full).isDirectory() ? "<carpeta>" : fs.readFileSync(full).toString("base64");
  }
  return files;
}

const archiveReady = `document.querySelectorAll("#preview-list li").length === 2 &&
  !document.getElementById("edit-bar").classList.contains("hidden")`;

const STOP_DIALOGS = [
  {
    name: "the file picker of a click on the empty window",
    title: "Elegir archivos",
    withArchive: false,
    open: async ({ page, click }) => {
      await page.waitFor(`mode === null && !document.getElementById("dropzone").classList.contains("compact")`, "the empty window");
      await click("#dropzone", 12);
    },
  },
  {
    name: "the confirmation of Quitar del zip",
    title: "Quitar del zip",
    withArchive: true,
    open: async ({ page, click }) => {
      await page.waitFor(archiveReady, "the preview with its edit bar");
      await click("#preview-list li");
      await page.waitFor(`!document.getElementById("btn-remove").disabled`, "a marked row");
      await click("#btn-remove");
    },
  },
  {
    name: "the save dialog of the self-extractor",
    title: "Guardar el autoextraíble",
    withArchive: true,
    open: async ({ page, click }) => {
      await page.waitFor(archiveReady, "the preview");
      await click("#btn-sfx");
    },
  },
  {
    // GTK asks inside the save dialog, in a main loop of its own, whether to replace the file.
    name: "the save dialog's question whether to replace an executable",
    title: "Guardar el autoextraíble",
    withArchive: true,
    existing: { "cartas.exe": "MZ de otro programa" },
    open: async ({ page, click }) => {
      await page.waitFor(archiveReady, "the preview");
      await click("#btn-sfx");
    },
    // The suggested name is taken: Enter brings the question up over the dialog.
    then: async ({ morvek, xdotool }) => {
      const saveDialog = windowTitled(xdotool, "Guardar el autoextraíble");
      xdotool("windowfocus", "--sync", saveDialog);
      xdotool("key", "Return");
      const shown = () => { try { return xdotool("search", "--onlyvisible", "--pid", String(morvek.pid), ".*").split("\n").length; } catch { return 0; } };
      await until(() => shown() >= 3, "the question whether to replace cartas.exe", 60000);
    },
  },
];

// Sent together, the second signal arrives while the first is handled or right after it.
// Two signals pending at once are delivered lowest number first, so the one the program
// takes first, whose code it exits with, may be either.
const STOP_SIGNALS = [["SIGTERM"], ["SIGTERM", "SIGINT"]];
const exitCodesOf = (signals) => signals.map((signal) => 128 + os.constants.signals[signal]);
// GTK's complaints about objects that are gone: each is memory used after it was freed.
const GTK_COMPLAINT = /(Gtk|GLib-GObject)-CRITICAL/;

for (const dialog of STOP_DIALOGS) {
  for (const signals of STOP_SIGNALS) {
    test(`${signals.join(" then ")} with ${dialog.name} open cancels it, closes the window and exits ${exitCodesOf(signals).join(" or ")}`, { timeout: 180000 }, () => onDisplay(async (display) => {
      const work = path.join(display.dir, "trabajo");
      fs.mkdirSync(work);
      const archive = path.join(work, "cartas.zip");
      const made = spawnSync("python3", ["-c", "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n    z.writestr('cartas/ana.txt', 'Querida Ana')\n    z.writestr('cartas/luis.txt', 'Querido Luis')", archive]);
      assert.equal(made.status, 0);
      if (dialog.existing) writeTree(work, dialog.existing);
      const before = contentsOf(work);

      // Freed memory is overwritten at once and GLib's small blocks come from malloc too, so
      // whatever is used after it was freed fails loudly instead of reading what was left there.
      const perturbed = { ...display, env: { ...display.env, MALLOC_PERTURB_: "165", G_SLICE: "always-malloc" } };
      const started = await startInspected(perturbed, dialog.withArchive ? [archive] : []);
      const code = exited(started.morvek);
      await dialog.open(started);
      await until(() => windowTitled(started.xdotool, dialog.title), `the dialog "${dialog.title}"`, 60000);
      if (dialog.then) await dialog.then(started);
      if (signals.length === 1) await started.shot(`window-stop-${dialog.name.replace(/\W+/g, "-")}`);

      for (const signal of signals) process.kill(started.morvek.pid, signal);
      const ended = await Promise.race([code, sleep(60000).then(() => "still running")]);
      assert.notEqual(ended, "still running", `the program after ${signals.join(" and ")}`);
      const errors = await started.errorOutput;
      assert.ok(exitCodesOf(signals).includes(ended), `the program's exit (${ended}) after ${signals.join(" and ")}; the end of its error output:\n` +
        errors.split("\n").slice(-20).join("\n"));
      assert.deepEqual(errors.split("\n").filter((line) => GTK_COMPLAINT.test(line)), [], "GTK's complaints");
      // The archive is as it was, and nothing was written or left beside it.
      assert.deepEqual(contentsOf(work), before);
    }));
  }
}

// ---- kind badges in the real window ----

// The badges of `list` at its current width: their texts and those the page cuts (wider
// than their box, or reaching into the name column).
const badgesOf = (list) => `[...document.querySelectorAll(${JSON.stringify(list + " li")})].map((row) => {
  const kind = row.querySelector(".kind"), name = row.querySelector(".name");
  return { text: kind.textContent, cut: kind.scrollWidth > kind.clientWidth ||
    kind.getBoundingClientRect().right > name.getBoundingClientRect().left };
})`;

const BADGE_LANGUAGES = [
  { locale: "es_ES.UTF-8", language: "es", file: "archivo", folder: "carpeta" },
  { locale: "C.UTF-8", language: "en", file: "file", folder: "folder" },
];

for (const { locale, language, file, folder } of BADGE_LANGUAGES) {
  test(`kind badges are whole in the real window at 1000 and 600 px (${language})`, { timeout: 180000 }, () => onDisplay(async (display) => {
    const loose = writeTree(path.join(display.dir, "sueltos"), { "informe.txt": "cifras", "fotos/playa.jpg": "arena" });
    const archive = path.join(display.dir, "viaje.tar.bz2");
    const made = spawnSync("python3", ["-c", "import sys, tarfile\nwith tarfile.open(sys.argv[1], 'w:bz2') as t: t.add(sys.argv[2], 'fotos')", archive, path.join(loose, "fotos")]);
    assert.equal(made.status, 0, String(made.stderr));

    const { page, window, xdotool, shot } = await startInspected(display, [path.join(loose, "fotos"), path.join(loose, "informe.txt")], locale);
    assert.equal(await page.evaluate("Idioma.actual"), language);
    const look = async (lists, expected, stage) => {
      for (const [width, height] of [[1000, 700], [600, 480]]) {
        xdotool("windowsize", "--sync", window, String(width), String(height));
        await page.waitFor(`innerWidth === ${width}`, `a page ${width} px wide`);
        for (const list of lists) {
          const badges = await page.evaluate(badgesOf(list));
          const label = `${list} at ${width} px`;
          assert.deepEqual(badges.map((b) => b.text).sort(), expected[list], label);
          assert.deepEqual(badges.filter((b) => b.cut).map((b) => b.text), [], label + ": cut badges");
        }
        await shot(`window-badges-${stage}-${language}-${width}`);
      }
    };

    await page.waitFor(`mode === "compress" && document.querySelectorAll("#sel-list li").length === 2`, "the selection to compress");
    await look(["#sel-list"], { "#sel-list": [file, folder] }, "selection");

    // The archive, handed to the running window as a later launch: its preview.
    const later = spawn(program, [archive], { env: { ...display.env, LC_ALL: locale }, cwd: display.dir, stdio: "ignore", detached: true });
    display.children.push(later);
    assert.equal(await exited(later), 0);
    await page.waitFor(`mode === "extract" && document.querySelectorAll("#preview-list li").length === 2`, "the preview");
    await look(["#sel-list", "#preview-list"], { "#sel-list": ["tar.bz2"], "#preview-list": [file, folder] }, "preview");
  }));
}

// ---- a launch handed over as the countdown closes the window ----

// Moments at which a second --extract-here starts, in ms after the countdown began: the
// window closes about 3000 ms after that, and a launch needs from a few hundred ms to a few
// seconds (on a busy machine) to reach it, so they fall before, around and after the close.
const CLOSE_OFFSETS_MS = [0, 1000, 1800, 2200, 2500, 2800, 3100];
// Resolves once the countdown runs, with the whole seconds it has already counted: on a busy
// machine the question may reach the page after its first second.
const COUNTDOWN_STARTED = `new Promise((resolve) => {
  const look = () => autoCloseTimer !== null && resolve(3 - autoCloseLeft);
  look();
  new MutationObserver(look).observe($("result-autoclose"), { childList: true, subtree: true, characterData: true });
})`;

for (const offset of CLOSE_OFFSETS_MS) {
  test(`Morvek --extract-here dos.zip started ${offset} ms into the countdown exits 0 and dos.zip is extracted once`, { timeout: 180000 }, (t) => onDisplay(async (display) => {
    const { dir } = display;
    const made = spawnSync("python3", ["-c", "import sys, zipfile\nfor name in sys.argv[1:]:\n    with zipfile.ZipFile(name + '.zip', 'w') as z: z.writestr(name + '/' + name + '.txt', name)", "uno", "dos"], { cwd: dir });
    assert.equal(made.status, 0);
    const before = new Set(fs.readdirSync(dir));
    const { morvek, page } = await startInspected(display, ["--extract-here", path.join(dir, "uno.zip")]);
    const code = exited(morvek);
    const counted = await page.settled(COUNTDOWN_STARTED);
    await sleep(Math.max(0, offset - 1000 * counted));
    // Run by the closing window, or by a window of its own that closes in its turn.
    assert.equal(await handOver(display, ["--extract-here", path.join(dir, "dos.zip")]), 0, "the later launch's exit code");
    t.diagnostic(morvek.exitCode === null ? "handed to the open window" : "ran in a window of its own");
    assert.equal(await code, 0);
    assert.equal(fs.readFileSync(path.join(dir, "uno", "uno.txt"), "utf8"), "uno");
    assert.equal(fs.readFileSync(path.join(dir, "dos", "dos.txt"), "utf8"), "dos");
    assert.deepEqual(fs.readdirSync(dir).filter((name) => !before.has(name)).sort(), ["dos", "uno"]);
  }));
}
