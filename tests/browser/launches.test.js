// Launches from the command line: the start-up order, the launch queue's gathering and
// order on the page clock, and the countdown that closes the window after a direct action.
// Each case has a host of its own, so no launch or start-up queue is shared.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { holdAtProgress, openPage, scratch, screenshot, shown: shownWithin, startHost, text } = require("./lib/harness");
const { fifo, pythonZip, run7zz, sevenZip, writeTree } = require("./lib/fixtures");

// The page clock starts here and, once the page has loaded, stands still: only `advance`
// moves it.
const START = new Date("2026-12-15T10:00:00Z").getTime();

// Every wait is for a state of the page or the host; these bounds only end a test that
// will never get there, also on a machine loaded at twice its cores.
const WAIT_MS = 60000;
const TEST_MS = 180000;
const shown = (page, selector) => shownWithin(page, selector, WAIT_MS);

// Before the page loads: the clock (unless `realClock`), and a record of what the page sends
// (commands and shell operations, with the page's time) and of each card it shows.
async function recordPage(page, realClock) {
  if (!realClock) await page.clock.install({ time: START });
  await page.addInitScript(() => {
    window.__sent = [];
    window.__answers = [];
    window.__cards = [];
    const original = window.fetch;
    window.fetch = function (url, init) {
      const match = /\/(invoke|shell)\/([^/?]+)$/.exec(String(url));
      const reply = original.apply(this, arguments);
      if (match) {
        const sent = {
          command: decodeURIComponent(match[2]),
          args: init && typeof init.body === "string" ? JSON.parse(init.body) : null,
          at: Date.now(),
        };
        window.__sent.push(sent);
        // Each answer, in the order they came: { command, args, ok, error }, and the value of
        // inspect_paths.
        reply.then((response) => response.clone().json()).then((answer) => {
          window.__answers.push({ command: sent.command, args: sent.args, ok: answer.ok, error: answer.error,
            value: sent.command === "inspect_paths" ? answer.value : undefined });
        }, () => window.__answers.push({ command: sent.command, args: sent.args, ok: false, error: "no answer" }));
      }
      return reply;
    };
    document.addEventListener("DOMContentLoaded", () => {
      for (const id of ["result", "error", "result-autoclose"]) {
        const card = document.getElementById(id);
        new MutationObserver(() => {
          if (card.classList.contains("hidden")) return;
          window.__cards.push({
            card: id,
            text: id === "error" ? document.getElementById("error-msg").textContent : card.textContent.trim(),
            mode,
            selected: selected.map((p) => p.name),
            at: Date.now(),
          });
        }).observe(card, { attributes: true, attributeFilter: ["class"] });
      }
    });
  });
}

// A fresh host and a recording page on it, paused on the page clock unless `realClock`;
// `body` gets { host, page, session } and must leave no fault behind.
async function withLaunchPage(options, body) {
  const host = await startHost();
  let session = null;
  try {
    if (options.beforeHost) await options.beforeHost(host);
    session = await openPage(host, { ...options, beforeLoad: (page) => recordPage(page, options.realClock) });
    session.page.setDefaultTimeout(WAIT_MS);
    // Ten seconds on: the timers of the page's start (the menu notice's 1.5 s) are behind it.
    if (!options.realClock) await session.page.clock.pauseAt(await session.page.evaluate(() => Date.now()) + 10000);
    // The page has asked for the start-up launches: every later one comes as "cli".
    await waitForLog(host, (log) => log.startup_taken);
    await body({ host, page: session.page, session });
    assert.deepEqual(await session.allFaults(), []);
  } finally {
    if (session) await session.close();
    await host.stop();
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until the host's log satisfies `ready`; the host answers at once, so this only polls.
async function waitForLog(host, ready, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const log = await host.log();
    if (ready(log)) return log;
    if (Date.now() > deadline) throw new Error("the host's log never showed the awaited state: " + JSON.stringify(log));
    await sleep(25);
  }
}

const sent = (page, command) =>
  page.evaluate((c) => window.__sent.filter((s) => c === undefined || s.command === c)
    .map((s) => ({ ...s, at: s.at - window.__paused })), command);

// Posts a launch after the page loaded and waits until the page took it.
async function launch(host, page, action, paths) {
  const seen = await page.evaluate(() => window.__launches.length);
  const answer = await host.post("launch", { args: ["--" + action, ...paths] });
  assert.equal(answer.delivered, "cli");
  await page.waitForFunction((n) => window.__launches.length > n, seen);
}

// Waits until the queue has nothing left to do and no operation runs: a card, or the
// selection that an open or compress job left, shows.
const settled = (page) =>
  page.waitForFunction(() => !busy && !cliRunning && cliBatch === null && cliQueue.length === 0 &&
    (isShown($("result")) || isShown($("error")) || isShown($("selection"))));

async function advance(page, ms) {
  await page.clock.runFor(ms);
}

async function listenForLaunches(page) {
  await page.evaluate(() => {
    window.__paused = Date.now();
    window.__launches = [];
    window.morvekShell.listen("cli", (event) => window.__launches.push(event.payload));
  });
}

// The selection each countdown was shown with, in order.
const countdowns = (page) =>
  page.evaluate(() => window.__cards.filter((c) => c.card === "result-autoclose").map((c) => c.selected));

const zipNames = (archive) => {
  const listing = run7zz(["l", "-ba", "-slt", archive]);
  assert.equal(listing.status, 0, listing.out);
  return [...listing.out.matchAll(/^Path = (.*)$/gm)].map((m) => m[1]).sort();
};

// Each case: files to make, stored preferences, the steps (launches and the clock), when
// each job began (its paths went to inspect_paths, at this page time from the first step),
// and the operations the page sent.
const QUEUE_CASES = [
  {
    name: "three compress-zip 150 ms apart make one archive, begun 400 ms after the last",
    files: { "tres/a.txt": "a", "tres/b.txt": "b", "tres/c.txt": "c" },
    prefs: { format: "7z", level: "fast", volumeSize: "26214400" },
    steps: [["launch", "compress-zip", "tres/a.txt"], ["advance", 150], ["launch", "compress-zip", "tres/b.txt"],
      ["advance", 150], ["launch", "compress-zip", "tres/c.txt"], ["advance", 399], ["advance", 1]],
    begun: [[["tres/a.txt", "tres/b.txt", "tres/c.txt"], 700]],
    operations: [{ command: "compress", inputs: ["tres/a.txt", "tres/b.txt", "tres/c.txt"], format: "zip", level: "fast", volumeSize: null }],
    async check(dir, page) {
      const made = fs.readdirSync(path.join(dir, "tres")).filter((n) => n.endsWith(".zip"));
      assert.equal(made.length, 1);
      assert.deepEqual(zipNames(path.join(dir, "tres", made[0])), ["a.txt", "b.txt", "c.txt"]);
      // A direct action leaves the stored format and level as they were.
      assert.deepEqual(await page.evaluate(() => ({ format: loadPrefs().format, level: loadPrefs().level })),
        { format: "7z", level: "fast" });
    },
  },
  {
    name: "two compress-zip 500 ms apart make two archives",
    files: { "dos/a.txt": "a", "dos/b.txt": "b" },
    steps: [["launch", "compress-zip", "dos/a.txt"], ["advance", 500], ["launch", "compress-zip", "dos/b.txt"], ["advance", 400]],
    begun: [[["dos/a.txt"], 400], [["dos/b.txt"], 900]],
    operations: [
      { command: "compress", inputs: ["dos/a.txt"], format: "zip", level: "balanced", volumeSize: null },
      { command: "compress", inputs: ["dos/b.txt"], format: "zip", level: "balanced", volumeSize: null },
    ],
    check(dir) {
      assert.deepEqual(fs.readdirSync(path.join(dir, "dos")).filter((n) => n.endsWith(".zip")).sort(), ["a.zip", "b.zip"]);
    },
  },
  {
    name: "compress-7z within 400 ms of compress-zip runs the zip batch first",
    files: { "mixto/a.txt": "a", "mixto/b.txt": "b" },
    steps: [["launch", "compress-zip", "mixto/a.txt"], ["advance", 150], ["launch", "compress-7z", "mixto/b.txt"], ["advance", 400]],
    begun: [[["mixto/a.txt"], 150], [["mixto/b.txt"], 550]],
    operations: [
      { command: "compress", inputs: ["mixto/a.txt"], format: "zip", level: "balanced", volumeSize: null },
      { command: "compress", inputs: ["mixto/b.txt"], format: "7z", level: "balanced", volumeSize: null },
    ],
    check(dir) {
      assert.deepEqual(fs.readdirSync(path.join(dir, "mixto")).filter((n) => /\.(zip|7z)$/.test(n)).sort(), ["a.zip", "b.7z"]);
    },
  },
  {
    name: "extract-here on three archives stops at the password; the third runs 300 ms after the user's extraction",
    archives: true,
    steps: [["launch", "extract-here", "uno.zip", "clave.zip", "tres.zip"], ["password", "secreto"], ["advance", 299], ["advance", 1]],
    begun: [[["uno.zip"], 0], [["clave.zip"], 0], [["tres.zip"], 300]],
    operations: [
      { command: "extract", archive: "uno.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: null },
      { command: "extract", archive: "tres.zip", dest: "" },
    ],
    async check(dir, page) {
      assert.equal(fs.readFileSync(path.join(dir, "uno", "uno.txt"), "utf8"), "uno");
      assert.equal(fs.readFileSync(path.join(dir, "clave", "clave.txt"), "utf8"), "clave");
      assert.equal(fs.readFileSync(path.join(dir, "tres", "tres.txt"), "utf8"), "tres");
      // No countdown while jobs waited; the last result has one.
      assert.deepEqual(await countdowns(page), [["tres.zip"]]);
    },
  },
  {
    name: "a resume armed by the user's result card does not carry a queue restarted by a launch past its next password request",
    archives: true,
    steps: [["launch", "extract-here", "clave.zip", "uno.zip"], ["password", "secreto"],
      ["launch", "extract-here", "clave.zip", "tres.zip"], ["stopped"], ["advance", 300], ["waiting", "clave.zip", "tres.zip"],
      ["password", "secreto"], ["advance", 299], ["advance", 1]],
    begun: [[["clave.zip"], 0], [["uno.zip"], 0], [["clave.zip"], 0], [["tres.zip"], 600]],
    operations: [
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: null },
      { command: "extract", archive: "uno.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: null },
      { command: "extract", archive: "tres.zip", dest: "" },
    ],
    async check(dir, page) {
      assert.equal(fs.readFileSync(path.join(dir, "tres", "tres.txt"), "utf8"), "tres");
      assert.deepEqual(await countdowns(page), [["tres.zip"]]);
    },
  },
  {
    name: "an extract-here launch while the queue asks for a password waits behind the request, then runs 300 ms after the user's extraction",
    archives: true,
    steps: [["launch", "extract-here", "uno.zip", "clave.zip", "tres.zip"], ["asks", "clave.zip"],
      ["launch", "extract-here", "cuatro.zip"], ["asks", "clave.zip"], ["waiting", "clave.zip", "tres.zip", "cuatro.zip"],
      ["password", "secreto"], ["advance", 300]],
    begun: [[["uno.zip"], 0], [["clave.zip"], 0], [["tres.zip"], 300], [["cuatro.zip"], 300]],
    operations: [
      { command: "extract", archive: "uno.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: null },
      { command: "extract", archive: "tres.zip", dest: "" },
      { command: "extract", archive: "cuatro.zip", dest: "" },
    ],
    async check(dir, page) {
      for (const name of ["uno", "tres", "cuatro"]) assert.equal(fs.readFileSync(path.join(dir, name, name + ".txt"), "utf8"), name);
      assert.equal(fs.readFileSync(path.join(dir, "clave", "clave.txt"), "utf8"), "clave");
      assert.deepEqual(await countdowns(page), [["cuatro.zip"]]);
    },
  },
  {
    name: "a compress-zip launch while the queue asks for a password is gathered for 400 ms, then waits behind the request",
    archives: true,
    steps: [["launch", "extract-here", "uno.zip", "clave.zip", "tres.zip"], ["asks", "clave.zip"],
      ["launch", "compress-zip", "previa.txt"], ["advance", 399], ["asks", "clave.zip"], ["advance", 1],
      ["asks", "clave.zip"], ["waiting", "clave.zip", "tres.zip", "previa.txt"], ["password", "secreto"], ["advance", 300]],
    begun: [[["uno.zip"], 0], [["clave.zip"], 0], [["tres.zip"], 700], [["previa.txt"], 700]],
    operations: [
      { command: "extract", archive: "uno.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: null },
      { command: "extract", archive: "tres.zip", dest: "" },
      { command: "compress", inputs: ["previa.txt"], format: "zip", level: "balanced", volumeSize: null },
    ],
    async check(dir, page) {
      assert.equal(fs.readFileSync(path.join(dir, "tres", "tres.txt"), "utf8"), "tres");
      assert.equal(fs.readFileSync(path.join(dir, "clave", "clave.txt"), "utf8"), "clave");
      assert.deepEqual(zipNames(path.join(dir, "previa.zip")), ["previa.txt"]);
      assert.deepEqual(await countdowns(page), [["previa.txt"]]);
    },
  },
  {
    name: "a self-extractor made while the queue asks for a password counts nothing down; 300 ms later the request comes back",
    archives: true,
    steps: [["launch", "extract-here", "clave.zip"], ["asks", "clave.zip"], ["sfx", "clave.exe"], ["noCountdown"],
      ["advance", 299], ["noCountdown"], ["advance", 1], ["asks", "clave.zip"], ["advance", 5000], ["asks", "clave.zip"],
      ["password", "secreto"]],
    begun: [[["clave.zip"], 0], [["clave.zip"], 300]],
    operations: [
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: null },
    ],
    async check(dir, page) {
      assert.ok(fs.statSync(path.join(dir, "clave.exe")).size > fs.statSync(path.join(dir, "clave.zip")).size);
      assert.equal(fs.readFileSync(path.join(dir, "clave", "clave.txt"), "utf8"), "clave");
      assert.equal(await closes(page), 0);
      assert.deepEqual(await countdowns(page), [["clave.zip"]]);
    },
  },
  {
    name: "a compress launch while the queue asks for a password keeps its form: it runs after the user's extraction",
    archives: true,
    steps: [["launch", "extract-here", "clave.zip"], ["asks", "clave.zip"], ["launch", "compress", "previa.txt"],
      ["advance", 400], ["asks", "clave.zip"], ["password", "secreto"], ["advance", 300], ["advance", 5000]],
    begun: [[["clave.zip"], 0], [["previa.txt"], 700]],
    operations: [
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: null },
    ],
    async check(dir, page) {
      assert.equal(fs.readFileSync(path.join(dir, "clave", "clave.txt"), "utf8"), "clave");
      await page.waitForFunction(() => $("out-path").value !== "");
      assert.deepEqual(await page.evaluate(() => ({ mode, selected: selected.map((p) => p.name), form: isShown($("mode-compress")),
        waiting: cliQueue.length, autoMode, output: $("out-path").value })),
      { mode: "compress", selected: ["previa.txt"], form: true, waiting: 0, autoMode: false, output: path.join(dir, "previa.zip") });
      assert.deepEqual(await countdowns(page), []);
      await screenshot(page, "launches-compress-form-after-password");
    },
  },
  {
    name: "an open launch while the queue asks for a password keeps its preview: it runs after the user's extraction",
    archives: true,
    steps: [["launch", "extract-here", "clave.zip"], ["asks", "clave.zip"], ["launch", "open", "uno.zip"],
      ["asks", "clave.zip"], ["password", "secreto"], ["advance", 300], ["advance", 5000]],
    begun: [[["clave.zip"], 0], [["uno.zip"], 300]],
    operations: [
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: null },
    ],
    async check(dir, page) {
      await page.waitForFunction(() => $("preview-list").children.length === 1);
      assert.deepEqual(await page.evaluate(() => ({ mode, selected: selected.map((p) => p.name), panel: isShown($("mode-extract")),
        waiting: cliQueue.length })), { mode: "extract", selected: ["uno.zip"], panel: true, waiting: 0 });
      assert.equal(fs.existsSync(path.join(dir, "uno")), false);
      assert.deepEqual(await countdowns(page), []);
    },
  },
  {
    name: "a damaged archive launched while the queue asks for a password waits; its failure stops the queue until the user clears the page",
    archives: true,
    steps: [["launch", "extract-here", "clave.zip"], ["asks", "clave.zip"], ["launch", "extract-here", "roto.zip", "uno.zip"],
      ["asks", "clave.zip"], ["password", "secreto"], ["advance", 300], ["failed", "roto.zip"], ["waiting", "uno.zip"],
      ["advance", 5000], ["waiting", "uno.zip"], ["click", "#btn-clear"], ["advance", 299], ["waiting", "uno.zip"], ["advance", 1]],
    begun: [[["clave.zip"], 0], [["roto.zip"], 300], [["uno.zip"], 5600]],
    operations: [
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: null },
      { command: "extract", archive: "roto.zip", dest: "" },
      { command: "extract", archive: "uno.zip", dest: "" },
    ],
    async check(dir, page) {
      assert.equal(fs.readFileSync(path.join(dir, "clave", "clave.txt"), "utf8"), "clave");
      assert.equal(fs.readFileSync(path.join(dir, "uno", "uno.txt"), "utf8"), "uno");
      assert.deepEqual(await countdowns(page), [["uno.zip"]]);
    },
  },
  {
    name: "Quitar on the password request drops its job; the next one runs 300 ms later",
    archives: true,
    steps: [["launch", "extract-here", "clave.zip", "uno.zip"], ["asks", "clave.zip"], ["advance", 5000],
      ["waiting", "clave.zip", "uno.zip"], ["click", "#btn-clear"], ["advance", 299], ["waiting", "uno.zip"], ["advance", 1]],
    begun: [[["clave.zip"], 0], [["uno.zip"], 5300]],
    operations: [
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "uno.zip", dest: "" },
    ],
    async check(dir, page) {
      assert.equal(fs.readFileSync(path.join(dir, "uno", "uno.txt"), "utf8"), "uno");
      assert.equal(fs.existsSync(path.join(dir, "clave")), false);
      assert.deepEqual(await countdowns(page), [["uno.zip"]]);
    },
  },
  {
    name: "a drop while the queue asks for a password, then Quitar of the dropped file: the request comes back 300 ms later",
    archives: true,
    steps: [["launch", "extract-here", "clave.zip", "uno.zip"], ["asks", "clave.zip"], ["drop", "previa.txt"], ["click", "#btn-clear"],
      ["advance", 299], ["waiting", "clave.zip", "uno.zip"], ["advance", 1], ["asks", "clave.zip"], ["password", "secreto"], ["advance", 300]],
    begun: [[["clave.zip"], 0], [["previa.txt"], 0], [["clave.zip"], 300], [["uno.zip"], 600]],
    operations: [
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: null },
      { command: "extract", archive: "uno.zip", dest: "" },
    ],
    async check(dir, page) {
      for (const name of ["clave", "uno"]) assert.equal(fs.readFileSync(path.join(dir, name, name + ".txt"), "utf8"), name);
      assert.deepEqual(await countdowns(page), [["uno.zip"]]);
    },
  },
  {
    name: "a pick while the queue asks for a password, compressed, then Nueva operación: the request comes back 300 ms after the card",
    archives: true,
    steps: [["launch", "extract-here", "clave.zip"], ["asks", "clave.zip"], ["pick", "previa.txt"], ["click", "#btn-compress"],
      ["result", "previa.txt"], ["click", "#btn-again"], ["advance", 299], ["waiting", "clave.zip"], ["advance", 1],
      ["asks", "clave.zip"], ["password", "secreto"]],
    begun: [[["clave.zip"], 0], [["previa.txt"], 0], [["clave.zip"], 300]],
    operations: [
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "compress", inputs: ["previa.txt"], format: "zip", level: "balanced", volumeSize: null },
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: null },
    ],
    async check(dir, page) {
      assert.deepEqual(zipNames(path.join(dir, "previa.zip")), ["previa.txt"]);
      assert.equal(fs.readFileSync(path.join(dir, "clave", "clave.txt"), "utf8"), "clave");
      assert.deepEqual(await countdowns(page), [["clave.zip"]]);
    },
  },
  {
    name: "a launch during the user's extraction of the archive that asked waits; after a cancel it runs once the user clears the page",
    archives: true,
    steps: [["launch", "extract-here", "clave.zip"], ["asks", "clave.zip"], ["type", "secreto"], ["holdProgress"],
      ["click", "#btn-extract"], ["progressHeld"], ["launch", "extract-here", "tres.zip"], ["cancel"],
      ["cancelled"], ["advance", 5000], ["waiting", "tres.zip"], ["click", "#btn-again"], ["advance", 300]],
    begun: [[["clave.zip"], 0], [["tres.zip"], 5300]],
    operations: [
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: null },
      { command: "extract", archive: "tres.zip", dest: "" },
    ],
    async check(dir, page) {
      assert.equal(fs.readFileSync(path.join(dir, "tres", "tres.txt"), "utf8"), "tres");
      assert.deepEqual(await countdowns(page), [["tres.zip"]]);
    },
  },
  {
    name: "a launch taken while the user's extraction starts is not lost, and the extracted archive asks no more",
    archives: true,
    steps: [["launch", "extract-here", "clave.zip"], ["asks", "clave.zip"], ["type", "secreto"], ["hold", "inspect_paths"],
      ["launch", "extract-here", "tres.zip"], ["hold", "extract"], ["click", "#btn-extract"], ["whenHeld", "extract"],
      ["lift", "inspect_paths"], ["answeredAll", "inspect_paths"], ["lift", "extract"], ["result", "clave.zip"], ["advance", 300]],
    begun: [[["clave.zip"], 0], [["tres.zip"], 300]],
    operations: [
      { command: "extract", archive: "clave.zip", dest: "" },
      { command: "extract", archive: "clave.zip", dest: null },
      { command: "extract", archive: "tres.zip", dest: "" },
    ],
    async check(dir, page) {
      assert.equal(fs.readFileSync(path.join(dir, "clave", "clave.txt"), "utf8"), "clave");
      assert.equal(fs.readFileSync(path.join(dir, "tres", "tres.txt"), "utf8"), "tres");
      const cards = await page.evaluate(() => window.__cards.map((c) => [c.card, c.selected[0]]));
      assert.deepEqual(cards, [["error", "clave.zip"], ["result", "clave.zip"], ["result", "tres.zip"], ["result-autoclose", "tres.zip"]]);
    },
  },
  {
    name: "a launch whose paths are gone shows the error, runs nothing, and the next job runs",
    archives: true,
    before: async (host, page, dir) => {
      await host.drop([path.join(dir, "previa.txt")]);
      await shown(page, "#mode-compress");
    },
    steps: [["launch", "extract-here", "borrado.zip", "uno.zip"]],
    begun: [[["previa.txt"], 0], [["borrado.zip"], 0], [["uno.zip"], 0]],
    operations: [{ command: "extract", archive: "uno.zip", dest: "" }],
    async check(dir, page) {
      const errors = await page.evaluate(() => window.__cards.filter((c) => c.card === "error"));
      // The error names the archive that is gone.
      assert.deepEqual(errors.map((c) => [c.text, c.mode, c.selected]),
        [["No se encontró: " + path.join(dir, "borrado.zip"), "compress", ["previa.txt"]]]);
      assert.equal(fs.readFileSync(path.join(dir, "uno", "uno.txt"), "utf8"), "uno");
      // The card the queue ends on names it again, and keeps the window.
      assert.deepEqual(await namedOnCard(page), { title: "Extracción completa", mark: "ok", summary: "1 elemento quedó fuera", skipped: [path.join(dir, "borrado.zip") + " — ya no existe"] });
      assert.deepEqual(await countdowns(page), []);
      assert.equal(await closes(page), 0);
    },
  },
  {
    name: "compress-zip of two files, one deleted before its turn: the archive holds the other, the card names the gone one and keeps the window",
    files: { "docs/a.txt": "a", "docs/b.txt": "b" },
    steps: [["launch", "compress-zip", "docs/a.txt", "docs/b.txt"], ["delete", "docs/b.txt"], ["advance", 400], ["settled"], ["advance", 5000]],
    begun: [[["docs/a.txt", "docs/b.txt"], 400]],
    operations: [{ command: "compress", inputs: ["docs/a.txt"], format: "zip", level: "balanced", volumeSize: null }],
    async check(dir, page) {
      assert.deepEqual(zipNames(path.join(dir, "docs", "a.zip")), ["a.txt"]);
      assert.deepEqual(await namedOnCard(page), { title: "Comprimido creado", mark: "ok", summary: "1 elemento quedó fuera", skipped: [path.join(dir, "docs", "b.txt") + " — ya no existe"] });
      assert.deepEqual(await countdowns(page), []);
      assert.equal(await closes(page), 0);
      await screenshot(page, "launches-gone-input-named");
    },
  },
  {
    name: "an archive gone before its turn, then Quitar on the password request that ended the queue: a card of its own names it",
    archives: true,
    steps: [["launch", "extract-here", "borrado.zip", "clave.zip"], ["asks", "clave.zip"], ["click", "#btn-clear"], ["settled"], ["advance", 5000]],
    begun: [[["borrado.zip"], 0], [["clave.zip"], 0]],
    operations: [{ command: "extract", archive: "clave.zip", dest: "" }],
    async check(dir, page) {
      assert.deepEqual(await namedOnCard(page), { title: "1 elemento ya no existe", mark: "warn", summary: "1 elemento quedó fuera", skipped: [path.join(dir, "borrado.zip") + " — ya no existe"] });
      assert.deepEqual(await page.evaluate(() => ({ message: $("result-msg").textContent, mode, waiting: cliQueue.length,
        reveal: isShown($("btn-reveal")) })),
      { message: "Lo que elegiste ya no existe. ¿Lo moviste o lo borraste?", mode: null, waiting: 0, reveal: false });
      assert.equal(fs.existsSync(path.join(dir, "clave")), false);
      assert.equal(await closes(page), 0);
      await screenshot(page, "launches-gone-archive-named-after-quitar");
    },
  },
  {
    name: "an archive gone at the end of the queue: its error names it, the card before it stays, nothing closes the window",
    archives: true,
    steps: [["launch", "extract-here", "uno.zip", "borrado.zip"], ["settled"], ["advance", 5000]],
    begun: [[["uno.zip"], 0], [["borrado.zip"], 0]],
    operations: [{ command: "extract", archive: "uno.zip", dest: "" }],
    async check(dir, page) {
      assert.deepEqual(await page.evaluate(() => ({ error: isShown($("error")) ? $("error-msg").textContent : null,
        result: isShown($("result")) ? $("result-title").textContent : null, skipped: isShown($("result-skipped")) })),
      { error: "No se encontró: " + path.join(dir, "borrado.zip"), result: "Extracción completa", skipped: false });
      assert.deepEqual(await countdowns(page), []);
      assert.equal(await closes(page), 0);
    },
  },
  {
    name: "extract-to leaves the folder to the backend: the one named after the archive",
    archives: true,
    steps: [["launch", "extract-to", "uno.zip"]],
    begun: [[["uno.zip"], 0]],
    operations: [{ command: "extract", archive: "uno.zip", dest: null }],
    async check(dir, page) {
      assert.equal(fs.readFileSync(path.join(dir, "uno", "uno", "uno.txt"), "utf8"), "uno");
      assert.equal(await text(page, "#result-msg"), path.join(dir, "uno"));
    },
  },
];

// The result card's title and its skipped list as the user reads them (none while hidden).
// The result card's title, its mark (a finished job's check or a warning), and its list of
// what was left out.
async function namedOnCard(page) {
  return {
    title: await text(page, "#result-title"),
    mark: await page.evaluate(() => (isShown(document.querySelector("#result .badge-warn")) ? "warn" : "ok")),
    summary: await text(page, "#result-skipped-summary"),
    skipped: (await page.locator("#result-skipped").isVisible()) ? await page.locator("#result-skipped-list li").allInnerTexts() : [],
  };
}

// Waits until the queue stopped with the password request of an archive.
const stoppedForPassword = (page) =>
  page.waitForFunction(() => !busy && !cliRunning &&
    !document.getElementById("error").classList.contains("hidden") &&
    document.getElementById("error-msg").textContent.startsWith("El archivo está protegido"));

// Waits until the queue stands still, then checks that it stands at the password request of
// `archive` and that no countdown runs.
async function asksForPassword(page, archive) {
  await page.waitForFunction(() => !busy && !cliRunning &&
    (isShown($("error")) || isShown($("result"))));
  assert.deepEqual(await page.evaluate(() => ({
    error: isShown($("error")) ? $("error-msg").textContent : null,
    selected: selected.map((p) => p.name),
    countdown: isShown($("result-autoclose")),
  })), { error: "El archivo está protegido con contraseña. Escríbela y vuelve a extraer.", selected: [archive], countdown: false });
}

// Four archives, the second encrypted, and a plain file.
function makeArchives(dir) {
  for (const name of ["uno", "tres", "cuatro"]) pythonZip(path.join(dir, name + ".zip"), [{ name: name + "/" + name + ".txt", text: name }]);
  writeTree(path.join(dir, "src-clave"), { "clave.txt": "clave" });
  sevenZip(path.join(dir, "clave.zip"), path.join(dir, "src-clave"), ["clave.txt"], ["-tzip", "-psecreto", "-mem=AES256"]);
  writeTree(dir, { "previa.txt": "previa", "roto.zip": "esto no es un zip, aunque lo diga el nombre" });
}

for (const c of QUEUE_CASES) {
  test("launch queue: " + c.name, { timeout: TEST_MS }, async () => {
    const dir = scratch("morvek-launches-");
    try {
      if (c.files) writeTree(dir, c.files);
      if (c.archives) makeArchives(dir);
      const storage = c.prefs ? { "morvek.prefs": JSON.stringify(c.prefs) } : undefined;
      await withLaunchPage({ storage }, async ({ host, page }) => {
        await listenForLaunches(page);
        if (c.before) await c.before(host, page, dir);
        let progress = null;
        for (const [kind, ...rest] of c.steps) {
          if (kind === "launch") await launch(host, page, rest[0], rest.slice(1).map((p) => path.join(dir, p)));
          else if (kind === "advance") await advance(page, rest[0]);
          else if (kind === "stopped") await stoppedForPassword(page);
          else if (kind === "asks") await asksForPassword(page, rest[0]);
          else if (kind === "waiting") {
            // The queue stands still with these jobs, the one asking first.
            await page.waitForFunction(() => !busy && !cliRunning);
            assert.deepEqual(await page.evaluate(() => cliQueue.flatMap((j) => j.paths.map((p) => p.split("/").pop()))), rest);
          } else if (kind === "noCountdown") {
            assert.deepEqual(await page.evaluate(() => ({ countdown: autoCloseTimer !== null || isShown($("result-autoclose")),
              closes: window.__sent.filter((s) => s.command === "window.close").length })), { countdown: false, closes: 0 });
          } else if (kind === "password") {
            await stoppedForPassword(page);
            await page.locator("#extract-password").fill(rest[0]);
            await page.locator("#btn-extract").click();
            await shown(page, "#result");
          } else if (kind === "type") {
            await stoppedForPassword(page);
            await page.locator("#extract-password").fill(rest[0]);
          } else if (kind === "sfx") {
            await host.dialogs([path.join(dir, rest[0])]);
            await page.locator("#btn-sfx").click();
            await page.waitForFunction(() => !busy && isShown($("result")) && $("result-title").textContent === T("sfxCreado"));
          } else if (kind === "click") await page.locator(rest[0]).click();
          else if (kind === "delete") fs.rmSync(path.join(dir, rest[0]));
          else if (kind === "settled") await settled(page);
          else if (kind === "drop" || kind === "pick") {
            // The user's own selection, dropped on the window or picked in the file dialog.
            const file = path.join(dir, rest[0]);
            if (kind === "drop") await host.drop([file]);
            else {
              await host.dialogs([file]);
              await page.locator("#btn-files").click();
            }
            await page.waitForFunction((p) => !busy && mode === "compress" && selected.length === 1 && selected[0].path === p &&
              $("out-path").value !== "", file);
          } else if (kind === "hold") await host.holdUntilLifted(rest[0]);
          else if (kind === "lift") await host.lift(rest[0]);
          else if (kind === "whenHeld") await host.whenHeld(rest[0]);
          else if (kind === "answeredAll") {
            // Every call of the command the page sent has been answered and handled.
            await page.waitForFunction((command) => (window.__morvekTransport.answered[command] || 0) ===
              (window.__morvekTransport.sent[command] || 0), rest[0]);
          } else if (kind === "result") {
            await page.waitForFunction((name) => !busy && isShown($("result")) && selected.length === 1 &&
              selected[0].name === name, rest[0]);
          } else if (kind === "failed") {
            await page.waitForFunction(() => !busy && !cliRunning && isShown($("error")));
            assert.deepEqual(await page.evaluate(() => ({ selected: selected.map((p) => p.name), error: $("error-msg").textContent })),
              { selected: [rest[0]], error: "No se pudo leer el zip: no es un archivo zip (falta el final del directorio central)" });
          } else if (kind === "holdProgress") progress = await holdAtProgress(host, page);
          else if (kind === "progressHeld") await progress.until(() => busy);
          else if (kind === "cancel") await progress.cancelWith(() => page.locator("#btn-cancel").click());
          else if (kind === "cancelled") {
            await page.waitForFunction(() => !busy && isShown($("result")) && $("result-title").textContent === T("operacionCancelada"));
          } else throw new Error("unknown step " + kind);
        }
        await settled(page);
        const begun = (await sent(page, "inspect_paths")).map((s) => [s.args.paths.map((p) => path.relative(dir, p)), s.at]);
        assert.deepEqual(begun, c.begun);
        const ops = (await sent(page)).filter((s) => s.command === "compress" || s.command === "extract");
        const seen = ops.map((s) => s.command === "compress"
          ? { command: s.command, inputs: s.args.inputs.map((p) => path.relative(dir, p)), format: s.args.format,
            level: s.args.level, volumeSize: s.args.volumeSize }
          : { command: s.command, archive: path.relative(dir, s.args.archive),
            dest: s.args.dest === null ? null : path.relative(dir, s.args.dest) });
        assert.deepEqual(seen, c.operations);
        await c.check(dir, page);
      });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

// On the real clock: the archives of makeArchives, and `body` ({ host, page, dir }) once the
// page took the launch extract-here uno.zip clave.zip tres.zip.
async function afterThreeArchiveLaunch(body) {
  const dir = scratch("morvek-launches-");
  try {
    makeArchives(dir);
    await withLaunchPage({ realClock: true }, async ({ host, page }) => {
      await listenForLaunches(page);
      await launch(host, page, "extract-here", ["uno.zip", "clave.zip", "tres.zip"].map((n) => path.join(dir, n)));
      await body({ host, page, dir });
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// On the real clock, as a user meets it: the queue stopped on an archive that needs a password
// waits for the user however long that takes, then goes on, and only then counts down.
test("launch queue on the real clock: a password request holds the rest of the queue until the user extracted", { timeout: TEST_MS }, () =>
  afterThreeArchiveLaunch(async ({ host, page, dir }) => {
    await page.waitForFunction(() => !busy && !cliRunning &&
      document.getElementById("error-msg").textContent.startsWith("El archivo está protegido"));
    // The queue stands still at the request: no resume and no countdown is armed that could
    // move it on or close the window, however long the user takes.
    assert.deepEqual(await page.evaluate(() => ({
      resume: cliResumeTimer,
      countdown: autoCloseTimer,
      running: cliRunning,
      waiting: cliQueue.map((j) => j.paths.map((p) => p.split("/").pop())),
      selected: selected.map((p) => p.name),
      error: !document.getElementById("error").classList.contains("hidden"),
      passwordField: !document.getElementById("extract-password-field").classList.contains("hidden") &&
        document.activeElement === document.getElementById("extract-password"),
      begun: window.__sent.filter((s) => s.command === "inspect_paths").length,
    })), { resume: null, countdown: null, running: false, waiting: [["clave.zip"], ["tres.zip"]], selected: ["clave.zip"], error: true, passwordField: true, begun: 2 });
    assert.equal(fs.existsSync(path.join(dir, "tres")), false);
    await screenshot(page, "launches-password-waits");

    await page.locator("#extract-password").fill("secreto");
    await page.locator("#btn-extract").click();
    await shown(page, "#result-autoclose");
    assert.equal(fs.readFileSync(path.join(dir, "clave", "clave.txt"), "utf8"), "clave");
    assert.equal(fs.readFileSync(path.join(dir, "tres", "tres.txt"), "utf8"), "tres");
    const cards = await page.evaluate(() => window.__cards.map((c) => [c.card, c.selected]));
    assert.deepEqual(cards, [["result", ["uno.zip"]], ["error", ["clave.zip"]], ["result", ["clave.zip"]],
      ["result", ["tres.zip"]], ["result-autoclose", ["tres.zip"]]]);
    // The countdown runs out on the real clock and closes the window.
    await waitForLog(host, (log) => log.window.length > 0);
    assert.deepEqual((await host.log()).window, ["close"]);
  }));

// On the real clock: a later launch while the queue asks for a password waits behind the
// request however long the user takes, and no countdown closes the window meanwhile; once the
// user extracted the archive that asked, the later one runs, and each archive is extracted once.
test("launch queue on the real clock: a later launch waits behind the password request, which holds the window", { timeout: TEST_MS }, () =>
  afterThreeArchiveLaunch(async ({ host, page, dir }) => {
    await asksForPassword(page, "clave.zip");
    await launch(host, page, "extract-here", [path.join(dir, "cuatro.zip")]);
    await asksForPassword(page, "clave.zip");
    assert.deepEqual(await page.evaluate(() => ({ queue: cliQueue.map((j) => j.paths.map((p) => p.split("/").pop())),
      asking: cliAsking, resume: cliResumeTimer, countdown: autoCloseTimer })),
    { queue: [["clave.zip"], ["tres.zip"], ["cuatro.zip"]], asking: true, resume: null, countdown: null });
    assert.equal(await page.locator("#result-autoclose").isVisible(), false);
    assert.deepEqual((await host.log()).window, []);
    for (const name of ["clave", "tres", "cuatro"]) assert.equal(fs.existsSync(path.join(dir, name)), false);
    await screenshot(page, "launches-password-holds-later-launch");

    await page.locator("#extract-password").fill("secreto");
    await page.locator("#btn-extract").click();
    await shown(page, "#result-autoclose");
    const cards = await page.evaluate(() => window.__cards.map((c) => [c.card, c.selected[0]]));
    assert.deepEqual(cards, [["result", "uno.zip"], ["error", "clave.zip"], ["result", "clave.zip"], ["result", "tres.zip"],
      ["result", "cuatro.zip"], ["result-autoclose", "cuatro.zip"]]);
    const extracted = (await sent(page, "extract")).map((s) => [path.basename(s.args.archive), s.args.password]);
    assert.deepEqual(extracted, [["uno.zip", null], ["clave.zip", null], ["clave.zip", "secreto"], ["tres.zip", null], ["cuatro.zip", null]]);
    for (const name of ["uno", "tres", "cuatro"]) assert.equal(fs.readFileSync(path.join(dir, name, name + ".txt"), "utf8"), name);
    assert.equal(fs.readFileSync(path.join(dir, "clave", "clave.txt"), "utf8"), "clave");
    await waitForLog(host, (log) => log.window.length > 0);
    assert.deepEqual((await host.log()).window, ["close"]);
  }));

test("launches before load, between the cli subscription and startup_args, and after each run once, in order", { timeout: TEST_MS }, async () => {
  const dir = scratch("morvek-launches-");
  try {
    const files = ["antes.txt", "entre.txt", "despues.txt"].map((name) => path.join(writeTree(dir, { [name]: name }), name));
    await withLaunchPage({
      async beforeHost(host) {
        assert.equal((await host.post("launch", { args: ["--open", files[0]] })).delivered, "queued");
        await host.hold("startup_args", 60000);
      },
    }, async ({ host, page }) => {
      // The page has subscribed and asked; its answer is held.
      assert.equal((await host.post("launch", { args: ["--open", files[1]] })).delivered, "cli");
      await page.waitForFunction(() => window.__sent.some((s) => s.command === "startup_args"));
      await host.hold("startup_args", 0);
      await page.waitForFunction(() => !cliRunning && selected.length === 1 && selected[0].name === "entre.txt");
      assert.equal((await host.post("launch", { args: ["--open", files[2]] })).delivered, "cli");
      await page.waitForFunction(() => !cliRunning && selected.length === 1 && selected[0].name === "despues.txt");
      await page.waitForFunction(() => document.getElementById("out-path").value !== "");
      const inspected = (await page.evaluate(() => window.__sent.filter((s) => s.command === "inspect_paths")))
        .map((s) => s.args.paths);
      assert.deepEqual(inspected, files.map((f) => [f]));
      assert.equal(await page.evaluate(() => mode), "compress");
      assert.equal(await page.evaluate(() => autoMode), false);
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Starts a direct extraction of `archive` and waits for its result card.
async function extractHere(host, page, archive) {
  await listenForLaunches(page);
  await launch(host, page, "extract-here", [archive]);
  await settled(page);
  await shown(page, "#result");
}

const closes = (page) => page.evaluate(() => window.__sent.filter((s) => s.command === "window.close").length);

// Each look of the countdown: the language, the colour scheme, and the lines it reads second
// by second (none: only its screenshot is kept).
const COUNTDOWN_LOOKS = [
  ["es", "light", ["Se cierra en 3 s · Mantener abierta", "Se cierra en 2 s · Mantener abierta", "Se cierra en 1 s · Mantener abierta"]],
  ["en", "dark", ["Closing in 3 s · Keep open", "Closing in 2 s · Keep open", "Closing in 1 s · Keep open"]],
  ["es", "dark", null],
  ["en", "light", null],
];

for (const [idioma, colorScheme, lines] of COUNTDOWN_LOOKS) {
  test(`auto-close counts down from 3 and closes the window (${idioma}, ${colorScheme})`, { timeout: TEST_MS }, async () => {
    const dir = scratch("morvek-launches-");
    try {
      const archive = pythonZip(path.join(dir, "fotos.zip"), [{ name: "fotos/a.jpg", text: "a" }]);
      await withLaunchPage({ colorScheme, storage: { "morvek.prefs": JSON.stringify({ idioma }) } }, async ({ host, page }) => {
        await extractHere(host, page, archive);
        await shown(page, "#result-autoclose");
        await screenshot(page, "countdown-" + colorScheme + "-" + idioma);
        if (!lines) return;
        for (const line of lines) {
          assert.equal(await text(page, "#result-autoclose"), line);
          await advance(page, line === lines.at(-1) ? 999 : 1000);
        }
        assert.equal(await closes(page), 0);
        await advance(page, 1);
        assert.equal(await closes(page), 1);
        assert.equal(await page.locator("#result-autoclose").isVisible(), false);
        assert.deepEqual((await waitForLog(host, (log) => log.window.length > 0)).window, ["close"]);
      });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

// Starts the countdown after a direct extraction, lets a second of it pass, then stops it.
const stopping = (stop) => async (host, page, files) => {
  await extractHere(host, page, files.archive);
  await shown(page, "#result-autoclose");
  await advance(page, 1000);
  await stop(host, page, files);
};

// Each case: its name, the stored preferences, and what leads to a result card with no
// countdown, or stops the countdown; `files` holds `archive`, `skipping` (a folder with a
// pipe, which compressing skips) and `other` (a plain file).
const NO_COUNTDOWN_CASES = [
  ["skipped inputs", {}, async (host, page, files) => {
    await listenForLaunches(page);
    await launch(host, page, "compress-zip", [files.skipping]);
    await advance(page, 400);
    await settled(page);
    await shown(page, "#result-skipped");
  }],
  ["autoClose false", { autoClose: false }, (host, page, files) => extractHere(host, page, files.archive)],
  ["a manual extraction", {}, async (host, page, files) => {
    await host.drop([files.archive]);
    await shown(page, "#mode-extract");
    await page.locator("#btn-extract-here").click();
    await shown(page, "#result");
  }],
  ["keep open", {}, stopping((host, page) => page.locator("#result-autoclose button").click())],
  ["new operation button", {}, stopping((host, page) => page.locator("#btn-again").click())],
  ["a verify started", {}, stopping((host, page) => page.evaluate(() => doVerify()))],
  ["a launch", {}, stopping(async (host, page, files) => {
    // Gathered for 400 ms, it comes just before the countdown would have ended: the
    // window stays and runs it.
    await advance(page, 1800);
    await launch(host, page, "compress", [files.other]);
    await advance(page, 400);
    await page.waitForFunction(() => !cliRunning && cliBatch === null && selected.length === 1 && selected[0].name === "otra.txt");
  })],
  ["a launch without paths", {}, stopping(async (host, page) => {
    // The user starts Morvek again: the window that was about to close stays for them.
    await page.evaluate(() => {
      window.__plain = 0;
      window.morvekShell.listen("cli-plain", () => window.__plain++);
    });
    assert.equal((await host.post("launch", { args: [] })).delivered, "cli");
    await page.waitForFunction(() => window.__plain === 1);
  })],
];

for (const [name, prefs, run] of NO_COUNTDOWN_CASES) {
  test("no countdown, or a countdown stopped: " + name, { timeout: TEST_MS }, async () => {
    const dir = scratch("morvek-launches-");
    try {
      const skipping = writeTree(path.join(dir, "con-tuberia"), { "carta.txt": "hola" });
      fifo(path.join(skipping, "tuberia"));
      const files = {
        skipping,
        archive: pythonZip(path.join(dir, "fotos.zip"), [{ name: "fotos/a.jpg", text: "a" }]),
        other: path.join(writeTree(dir, { "otra.txt": "otra" }), "otra.txt"),
      };
      await withLaunchPage({ storage: { "morvek.prefs": JSON.stringify(prefs) } }, async ({ host, page }) => {
        await run(host, page, files);
        await advance(page, 5000);
        assert.equal(await page.locator("#result-autoclose").isVisible(), false);
        assert.equal(await closes(page), 0);
      });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

test("paths in launches reach the page only as text", { timeout: TEST_MS }, async () => {
  const dir = scratch("morvek-launches-");
  try {
    const name = '<img src=x onerror="window.pwned=1">.txt';
    const file = path.join(writeTree(dir, { [name]: "x" }), name);
    await withLaunchPage({}, async ({ host, page }) => {
      await listenForLaunches(page);
      await launch(host, page, "open", [file]);
      await page.waitForFunction(() => !cliRunning && mode === "compress");
      assert.equal(await text(page, "#sel-list .name"), name);
      assert.deepEqual(await page.evaluate(() => ({ images: document.querySelectorAll("img").length, pwned: window.pwned })),
        { images: 0, pwned: undefined });
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// ---- generated orderings ----

// Each seed drives one page through launches of every action and the user's acts between
// them, in an order drawn from the seed; a failure names the seed and the steps so far.
const ORDERING_SEEDS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12];
const ORDERING_STEPS = 14;
const ORDERING_ACTIONS = ["open", "compress", "compress-zip", "compress-7z", "extract-here", "extract-to"];

// mulberry32: the same numbers for the same seed on every machine.
function drawing(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pick = (list) => list[Math.floor(next() * list.length)];
  // `weighted` is a list of [choice, weight].
  const weighed = (weighted) => {
    let left = next() * weighted.reduce((sum, [, w]) => sum + w, 0);
    for (const [choice, w] of weighted) if ((left -= w) < 0) return choice;
    return weighted[weighted.length - 1][0];
  };
  return { pick, weighed };
}

// Fresh inputs with names of their own, so every launched job can be followed by its paths:
// copies of two archives whose entries lie loose, so each extracts into a folder named after
// its copy.
function orderingInputs(dir) {
  const loose = writeTree(path.join(dir, "fuente"), { "uno.txt": "uno", "dos.txt": "dos" });
  const plain = pythonZip(path.join(dir, "molde.zip"), [{ name: "uno.txt", text: "uno" }, { name: "dos.txt", text: "dos" }]);
  const locked = sevenZip(path.join(dir, "molde-clave.zip"), loose, ["uno.txt", "dos.txt"], ["-tzip", "-psecreto", "-mem=AES256"]);
  let n = 0;
  const copy = (from, name) => {
    const file = path.join(dir, name);
    fs.copyFileSync(from, file);
    return file;
  };
  return {
    plain: () => copy(plain, "a" + ++n + ".zip"),
    password: () => copy(locked, "p" + ++n + ".zip"),
    damaged() {
      const file = path.join(dir, "r" + ++n + ".zip");
      fs.writeFileSync(file, "esto no es un zip");
      return file;
    },
    file() {
      const name = "f" + ++n + ".txt";
      return path.join(writeTree(dir, { [name]: name }), name);
    },
    exe: () => path.join(dir, "x" + ++n + ".exe"),
  };
}

// What each launched path has come to, from the answers the page was handed in order: its
// extraction or compression answered (done, failed or cancelled; a password request is not an
// end), its selection shown for an open or compress job, or nothing of it existing any more;
// and the user's clearing of the job that asked.
function endsOf(answers, jobs, cleared) {
  const ends = new Map([...jobs.keys()].map((p) => [p, []]));
  const end = (p, what, actions) => {
    if (ends.has(p) && actions.includes(jobs.get(p))) ends.get(p).push(what);
  };
  for (const a of answers) {
    if (a.command === "extract" && a.error !== "PASSWORD_REQUIRED" && a.error !== "WRONG_PASSWORD") {
      end(a.args.archive, a.ok ? "extracted" : "extract " + a.error, ["extract-here", "extract-to"]);
    } else if (a.command === "compress") {
      for (const p of a.args.inputs) end(p, a.ok ? "compressed" : "compress " + a.error, ["compress-zip", "compress-7z"]);
    } else if (a.command === "inspect_paths" && a.ok) {
      const gone = a.value.every((info) => !info.exists);
      for (const p of a.args.paths) end(p, gone ? "gone" : "shown", gone ? ORDERING_ACTIONS : ["open", "compress"]);
    }
  }
  for (const p of cleared) end(p, "cleared", ORDERING_ACTIONS);
  return ends;
}

// The page once nothing runs: no operation, no job, no call without its answer.
const quiet = (page) => page.waitForFunction(() => !busy && !cliRunning && window.__answers.length === window.__sent.length);

const ORDERING_STATE = () => ({
  queued: cliQueue.flatMap((job) => job.paths).concat(cliBatch ? cliBatch.paths : []),
  waiting: cliQueue.length > 0 || cliBatch !== null,
  gathering: cliBatch !== null,
  asking: cliAsking ? cliQueue[0].paths : [],
  resume: cliResumeTimer !== null,
  countdown: autoCloseTimer !== null || isShown($("result-autoclose")),
  closed: window.__sent.some((s) => s.command === "window.close"),
  answers: window.__answers,
  passwordField: mode === "extract" && isShown($("selection")) && isShown($("extract-password-field")),
  // The page shows the request of the job that asks: its archive, with the password field.
  requestShown: cliAsking && mode === "extract" && isShown($("selection")) && isShown($("extract-password-field")) &&
    selected.length === 1 && selected[0].path === cliQueue[0].paths[0],
  compressForm: mode === "compress" && isShown($("selection")),
  onArchive: mode === "extract" && isShown($("selection")),
  clear: isShown($("selection")) ? "#btn-clear" : isShown($("result")) ? "#btn-again" : null,
});

// Every launched job has ended exactly once, or waits in the queue (the one asking too) with
// no end yet; no countdown runs and the window stays while a job waits.
function checkJobs(state, jobs, cleared, where) {
  const ends = endsOf(state.answers, jobs, cleared);
  for (const [p, action] of jobs) {
    const queued = state.queued.includes(p);
    assert.deepEqual({ job: [action, path.basename(p)], ends: ends.get(p).length, queued },
      { job: [action, path.basename(p)], ends: queued ? 0 : 1, queued }, where + ": " + JSON.stringify(ends.get(p)));
  }
  if (state.waiting) assert.deepEqual({ countdown: state.countdown, closed: state.closed }, { countdown: false, closed: false }, where);
}

// Launches, with `make`, one to three jobs of an action drawn from `draw`; answers [action,
// [path, kind]...]. A "vanished" archive is deleted once the page has taken its launch.
async function launchDrawn(host, page, draw, make, jobs) {
  const action = draw.pick(ORDERING_ACTIONS);
  let kinds;
  if (action.startsWith("extract")) kinds = [draw.pick(["plain", "password", "damaged", "vanished"])].concat(draw.pick([[], [draw.pick(["plain", "password"])]]));
  else if (action === "open") kinds = [draw.pick(["plain", "password", "file"])];
  else kinds = [draw.pick(["file"])];
  const paths = kinds.map((kind) => (kind === "vanished" ? make.plain() : make[kind]()));
  for (const p of paths) jobs.set(p, action);
  await launch(host, page, action, paths);
  kinds.forEach((kind, i) => kind === "vanished" && fs.rmSync(paths[i]));
  return [action, ...paths.map((p, i) => path.basename(p) + (kinds[i] === "vanished" ? " (borrado)" : ""))];
}

// Starts an operation with its progress held, cancels it from the page, and lets it end.
async function cancelled(host, page, start) {
  const progress = await holdAtProgress(host, page);
  await start();
  await progress.until(() => busy);
  await progress.cancelWith(() => page.locator("#btn-cancel").click());
}

// One act drawn for the page's state `state`; answers what was done, for the failure message.
async function orderingAct(host, page, draw, make, jobs, cleared, state) {
  const acts = [["launch", 5], ["advance", 3]];
  if (state.passwordField) acts.push(["password", 2], ["cancel", 1], ["drop", 1], ["pick", 1]);
  if (state.onArchive) acts.push(["sfx", 1], ["verify", 1]);
  if (state.compressForm) acts.push(["compress", 1]);
  if (state.clear) acts.push(["clear", 1]);
  if (!state.waiting) acts.push(["launch-cancel", 1]);
  const act = draw.weighed(acts);
  if (act === "launch") return await launchDrawn(host, page, draw, make, jobs);
  if (act === "advance") {
    const ms = draw.pick([100, 300, 400, 1000, 3500]);
    await advance(page, ms);
    return ["advance", ms];
  }
  if (act === "password") {
    await page.locator("#extract-password").fill("secreto");
    await page.locator("#btn-extract").click();
  } else if (act === "cancel") {
    await page.locator("#extract-password").fill("secreto");
    await cancelled(host, page, () => page.locator("#btn-extract").click());
  } else if (act === "launch-cancel") {
    const archive = make.plain();
    jobs.set(archive, "extract-here");
    await cancelled(host, page, () => launch(host, page, "extract-here", [archive]));
    return [act, path.basename(archive)];
  } else if (act === "sfx") {
    await host.dialogs([make.exe()]);
    await page.locator("#btn-sfx").click();
  } else if (act === "verify") {
    await page.locator("#btn-verify").click();
  } else if (act === "compress") {
    await page.locator("#btn-compress").click();
  } else if (act === "drop" || act === "pick") {
    // The user's own selection, which is no launched job.
    const file = make.file();
    if (act === "drop") await host.drop([file]);
    else {
      await host.dialogs([file]);
      await page.locator("#btn-files").click();
    }
    await page.waitForFunction((p) => !busy && selected.length === 1 && selected[0].path === p && $("out-path").value !== "", file);
    return [act, path.basename(file)];
  } else if (act === "clear") {
    // Quitar ends the job asking for its password only when the page shows its request.
    if (state.requestShown) cleared.push(...state.asking);
    await page.locator(state.clear).click();
  }
  return [act];
}

// What a user does at the end to move every waiting job on: types the password asked for, or
// clears the page, and lets the clock run; fails when jobs wait and nothing can move them.
async function drain(host, page, jobs, cleared, steps) {
  for (let round = 0; round < 40; round++) {
    await quiet(page);
    const state = await page.evaluate(ORDERING_STATE);
    if (state.closed || !state.waiting) return;
    if (state.asking.length > 0 && state.passwordField) {
      await page.locator("#extract-password").fill("secreto");
      await page.locator("#btn-extract").click();
      steps.push(["password"]);
    } else if (!state.resume && state.gathering) {
      await advance(page, 400);
      steps.push(["advance", 400]);
    } else if (!state.resume) {
      assert.ok(state.clear, "jobs wait and the user has no way to move them on: " + JSON.stringify(state.queued));
      if (state.requestShown) cleared.push(...state.asking);
      await page.locator(state.clear).click();
      steps.push(["clear"]);
    }
    await advance(page, 300);
    steps.push(["advance", 300]);
  }
  assert.fail("the queue never emptied");
}

// The orderings take as long as all the other cases together: run as a test of their own
// (browser_launch_orderings), they are left out where MORVEK_SKIP_ORDERINGS is set.
for (const seed of process.env.MORVEK_SKIP_ORDERINGS ? [] : ORDERING_SEEDS) {
  test(`generated ordering, seed ${seed}: every launched job runs once, or waits, and no countdown runs while one waits`, { timeout: TEST_MS }, async () => {
    const dir = scratch("morvek-orderings-");
    try {
      const draw = drawing(seed);
      const make = orderingInputs(dir);
      const jobs = new Map();
      const cleared = [];
      const steps = [];
      await withLaunchPage({}, async ({ host, page }) => {
        await listenForLaunches(page);
        for (let i = 0; i < ORDERING_STEPS; i++) {
          const state = await page.evaluate(ORDERING_STATE);
          steps.push(await orderingAct(host, page, draw, make, jobs, cleared, state));
          await quiet(page);
          const after = await page.evaluate(ORDERING_STATE);
          checkJobs(after, jobs, cleared, `seed ${seed}, steps ${JSON.stringify(steps)}`);
          if (after.closed) break;
        }
        await drain(host, page, jobs, cleared, steps);
        const last = await page.evaluate(ORDERING_STATE);
        checkJobs(last, jobs, cleared, `seed ${seed} at the end, steps ${JSON.stringify(steps)}`);
        assert.deepEqual(last.queued, [], `seed ${seed}: jobs left, steps ${JSON.stringify(steps)}`);
      });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}
