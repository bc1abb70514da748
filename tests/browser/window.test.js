// The real program's window under Xvfb: a file dragged in from another X client becomes the
// selection, and Enter compresses it to disk; launches from the command line run and the
// window closes by itself after a direct action.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { spawn, spawnSync, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const readline = require("node:readline");
const { ARTIFACTS, scratch } = require("./lib/harness");
const { run7zz, writeTree } = require("./lib/fixtures");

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

// The Morvek window's id, once it shows and its page had its moment to load.
async function shownWindow(xdotool) {
  const window = await until(() => {
    try {
      return xdotool("search", "--onlyvisible", "--name", "^Morvek$").split("\n")[0];
    } catch {
      return null;
    }
  }, "the Morvek window");
  await sleep(2500);
  return window;
}

// Resolves with the exit code of `child`, or the name of the signal that ended it.
const exited = (child) =>
  new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode ?? child.signalCode);
    else child.once("exit", (code, signal) => resolve(code ?? signal));
  });

test("a file dragged from another X client is compressed with Enter", { timeout: 120000 }, () => onDisplay(async ({ dir, env, children }) => {
  const xdotool = (...args) => execFileSync("xdotool", args, { env, encoding: "utf8" }).trim();

  const input = path.join(writeTree(path.join(dir, "docs"), { "carta.txt": "Querida Ana:\n".repeat(200) }), "carta.txt");
  const morvek = spawn(program, [], { env, cwd: dir, stdio: "ignore", detached: true });
  children.push(morvek);
  const window = await shownWindow(xdotool);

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

  // The selection shows with its suggested name; Enter compresses.
  await sleep(1500);
  // No window manager runs: give the window the keyboard focus directly.
  xdotool("windowfocus", "--sync", window);
  xdotool("key", "Return");
  const output = path.join(dir, "docs", "carta.zip");
  await until(() => fs.existsSync(output), output);
  // The result card is drawn a moment after the archive is in place.
  await sleep(2500);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  execFileSync(dragSource, ["--shot", path.join(ARTIFACTS, "window-drop-compressed.png")], { env });
  const check = run7zz(["l", output]);
  assert.equal(check.status, 0, check.out);
  assert.match(check.out, /carta\.txt/);
  assert.equal(run7zz(["t", output]).status, 0);
}));

test("Morvek --extract-here extracts beside the archive, counts down, closes and exits 0", { timeout: 120000 }, () => onDisplay(async ({ dir, env, children }) => {
  const archive = path.join(dir, "fotos.zip");
  const made = spawnSync("python3", ["-c", "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('fotos/playa.jpg', 'arena')", archive]);
  assert.equal(made.status, 0);
  const morvek = spawn(program, ["--extract-here", archive], { env, cwd: dir, stdio: "ignore", detached: true });
  children.push(morvek);
  const code = exited(morvek);
  const extracted = path.join(dir, "fotos", "playa.jpg");
  await until(() => fs.existsSync(extracted), extracted, 60000);
  const seenAt = Date.now();
  assert.equal(await code, 0);
  // Three one-second steps stand between the result and the close.
  assert.ok(Date.now() - seenAt >= 2500, `closed ${Date.now() - seenAt} ms after the files appeared`);
  assert.equal(fs.readFileSync(extracted, "utf8"), "arena");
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

test("with closing by itself turned off in the settings, a menu action leaves the window open", { timeout: 120000 }, () => onDisplay(async ({ dir, env, children }) => {
  const xdotool = (...args) => execFileSync("xdotool", args, { env, encoding: "utf8" }).trim();
  const archive = path.join(dir, "notas.zip");
  const made = spawnSync("python3", ["-c", "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('notas/lunes.txt', 'cita')", archive]);
  assert.equal(made.status, 0);
  const morvek = spawn(program, [], { env, cwd: dir, stdio: "ignore", detached: true });
  children.push(morvek);
  const window = await shownWindow(xdotool);
  // With the keyboard, as a user without a mouse would: the gear is the first stop, then the
  // card's "Cerrar"; without a registry store the menu and default-app buttons are disabled,
  // so the next stop is the box, ticked by default.
  xdotool("windowfocus", "--sync", window);
  xdotool("key", "--delay", "150", "Tab", "Return", "Tab", "Tab", "space");
  await sleep(500);

  const menuAction = spawn(program, ["--extract-here", archive], { env, cwd: dir, stdio: "ignore", detached: true });
  children.push(menuAction);
  assert.equal(await exited(menuAction), 0);
  const extracted = path.join(dir, "notas", "lunes.txt");
  await until(() => fs.existsSync(extracted), extracted, 60000);
  // A countdown would have closed the window within 3 s.
  await sleep(5000);
  assert.equal(morvek.exitCode, null, "the window closed by itself");
  assert.equal(fs.readFileSync(extracted, "utf8"), "cita");
}));

test("--extract-here on three archives waits for the password of the second, then extracts the third and closes", { timeout: 180000 }, () => onDisplay(async ({ dir, env, children }) => {
  const xdotool = (...args) => execFileSync("xdotool", args, { env, encoding: "utf8" }).trim();
  const made = spawnSync("python3", ["-c", "import sys, zipfile\nfor name in sys.argv[1:]:\n    with zipfile.ZipFile(name + '.zip', 'w') as z: z.writestr(name + '/' + name + '.txt', name)", "uno", "dos"], { cwd: dir });
  assert.equal(made.status, 0);
  writeTree(path.join(dir, "fuente"), { "cif.txt": "cifrado" });
  const locked = run7zz(["a", "-bd", "-tzip", "-psecreto", "-mem=AES256", path.join(dir, "cif.zip"), path.join(dir, "fuente", "cif.txt")]);
  assert.equal(locked.status, 0, locked.out);
  const morvek = spawn(program, ["--extract-here", ...["uno", "cif", "dos"].map((n) => path.join(dir, n + ".zip"))],
    { env, cwd: dir, stdio: "ignore", detached: true });
  children.push(morvek);
  const code = exited(morvek);
  const window = await shownWindow(xdotool);
  await until(() => fs.existsSync(path.join(dir, "uno", "uno.txt")), "uno.zip extracted", 60000);
  // The page now asks for the password of cif.zip. Nothing but the user moves the queue on:
  // dos.zip stays packed and no countdown closes the window, however long the user takes.
  await sleep(4000);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  execFileSync(dragSource, ["--shot", path.join(ARTIFACTS, "window-launch-password.png")], { env });
  assert.equal(fs.existsSync(path.join(dir, "dos")), false, "dos.zip was extracted before the password was typed");
  assert.equal(morvek.exitCode, null, "the window closed by itself");

  // The password field has the focus; Enter extracts into the folder named after the archive.
  xdotool("windowfocus", "--sync", window);
  xdotool("type", "--delay", "50", "secreto");
  xdotool("key", "Return");
  const cif = path.join(dir, "cif", "cif.txt");
  await until(() => fs.existsSync(cif), cif, 60000);
  const dos = path.join(dir, "dos", "dos.txt");
  await until(() => fs.existsSync(dos), dos, 60000);
  const seenAt = Date.now();
  assert.equal(await code, 0);
  assert.ok(Date.now() - seenAt >= 2500, `closed ${Date.now() - seenAt} ms after dos.zip was extracted`);
  assert.equal(fs.readFileSync(cif, "utf8"), "cifrado");
  assert.equal(fs.readFileSync(dos, "utf8"), "dos");
}));
