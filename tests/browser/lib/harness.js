// What every browser test needs: its own morvek-testhost, a fresh headless Chromium page on
// it that records anything the page should never do, the host's test routes, and scratch
// folders.
"use strict";

const { spawn } = require("node:child_process");
const http = require("node:http");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const assert = require("node:assert/strict");
const { after, before } = require("node:test");
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.MORVEK_CHROMIUM || "/usr/bin/chromium";
const ARTIFACTS = process.env.MORVEK_ARTIFACTS || path.join(os.tmpdir(), "morvek-artifacts");
const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function testhostPath() {
  const program = process.env.MORVEK_TESTHOST;
  if (!program) throw new Error("MORVEK_TESTHOST names the morvek-testhost program");
  return program;
}

function scratch(prefix = "morvek-browser-") {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Long enough that only the test lifts a hold, well short of the host's ten-minute limit.
const HELD_MS = 300000;

// Starts morvek-testhost with `args`, and `env` over this process's environment (an
// undefined value removes the variable); resolves with { base, process, stop() }.
async function startHost({ args = [], env = {} } = {}) {
  const environment = { ...process.env };
  for (const [name, value] of Object.entries(env)) {
    if (value === undefined) delete environment[name];
    else environment[name] = value;
  }
  const child = spawn(testhostPath(), args, { stdio: ["ignore", "pipe", "inherit"], env: environment });
  const base = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error("morvek-testhost printed no address")), 10000);
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    child.once("exit", (code) => reject(new Error("morvek-testhost ended with " + code)));
  });
  if (!/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/$/.test(base)) {
    throw new Error("unexpected address line: " + base);
  }
  // One connection per request: a kept-alive one may be closed by the host while idle.
  const request = (method, route, body) =>
    new Promise((resolve, reject) => {
      const sent = http.request(base + route, { method, agent: false, headers: { "Content-Type": "application/json" } }, (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => (text += chunk));
        response.on("end", () => {
          if (response.statusCode !== 200) reject(new Error(route + " answered " + response.statusCode));
          else resolve(JSON.parse(text));
        });
      });
      sent.on("error", reject);
      sent.end(body === undefined ? undefined : JSON.stringify(body));
    });
  const host = {
    base,
    process: child,
    post: (route, body) => request("POST", route, body),
    log: () => request("GET", "test/log"),
    dialogs: (answers) => host.post("test/dialogs", answers),
    drop: (paths) => host.post("test/drop", { type: "drop", paths }),
    hold: (command, ms, count = 1) => host.post("test/hold", { command, ms, count }),
    // Holds the next `count` answers of `command` until the test lifts them.
    holdUntilLifted: (command, count = 1) => host.hold(command, HELD_MS, count),
    lift: (command) => host.hold(command, 0),
    // Resolves once `count` answers of `command` are being held back.
    async whenHeld(command, count = 1) {
      for (let i = 0; i < 1200; i++) {
        if (((await host.log()).held[command] || 0) >= count) return;
        await new Promise((resolve) => setTimeout(resolve, 25));
      }
      throw new Error(`no answer of ${command} was held`);
    },
    pace: (ms) => host.post("test/pace", { ms }),
    stop(signal = "SIGTERM") {
      if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
      return new Promise((resolve) => {
        child.once("exit", () => resolve());
        child.kill(signal);
      });
    },
  };
  return host;
}

// Records what the page must never do: console errors, script errors, policy violations,
// requests anywhere but its own base address, navigations after the first load.
function watchPage(page, base, loads) {
  const faults = [];
  page.on("console", (message) => {
    if (message.type() === "error") faults.push("console: " + message.text());
  });
  page.on("pageerror", (error) => faults.push("script error: " + error.message));
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(base) && !url.startsWith("data:")) faults.push("request: " + url);
  });
  page.on("framenavigated", (frame) => {
    if (frame === page.mainFrame() && ++loads.seen > loads.allowed) faults.push("navigated: " + frame.url());
  });
  return faults;
}

// One headless Chromium per test file, on a fresh profile of its own (Playwright gives each
// launch a new --user-data-dir); every page gets a new context, so nothing is shared
// between pages. Closed when the file's tests are over.
let browser = null;
async function sharedBrowser() {
  if (!browser) {
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
  }
  return browser;
}
after(async () => {
  if (browser) await browser.close();
  browser = null;
});

// A fresh browser context showing the page of `host`. Options: locale, colorScheme,
// timezoneId, viewport, storage (localStorage items set before the page's scripts run),
// brokenStorage (localStorage throws on every use), clock (the page's timers run on a clock
// the test moves with page.clock), beforeLoad (an async function given the page before it
// loads).
async function openPage(host, options = {}) {
  const context = await (await sharedBrowser()).newContext({
    locale: options.locale || "es-ES",
    colorScheme: options.colorScheme || "light",
    timezoneId: options.timezoneId || "UTC",
    viewport: options.viewport || { width: 780, height: 640 },
  });
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__violations.push(event.violatedDirective + " " + event.blockedURI);
    });
  });
  if (options.storage) {
    await page.addInitScript((items) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
    }, options.storage);
  }
  if (options.brokenStorage) {
    await page.addInitScript(() => {
      Object.defineProperty(window, "localStorage", {
        get() {
          throw new DOMException("storage is off", "SecurityError");
        },
      });
    });
  }
  if (options.clock) {
    // Paused from the start: page time moves only when the test moves it. The installed
    // clock runs until paused, and pausing in its past fails: a minute ahead holds however
    // slowly the machine answers, and no page is loaded yet to see the jump.
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 60000);
  }
  if (options.beforeLoad) await options.beforeLoad(page);
  const loads = { seen: 0, allowed: 1 };
  const faults = watchPage(page, host.base, loads);
  await page.goto(host.base);
  // The page is ready once the shell's event subscription, which its own listeners share,
  // is in place.
  await page.evaluate(() => window.morvekShell.listen("ready", () => {}));
  const session = {
    context,
    page,
    faults,
    // A reload the test asks for, ready once the page listens again.
    async reload() {
      loads.allowed++;
      await page.reload();
      await page.evaluate(() => window.morvekShell.listen("ready", () => {}));
    },
    // Faults seen so far, policy violations included; a test expects none.
    async allFaults() {
      const violations = await page.evaluate(() => window.__violations).catch(() => []);
      return faults.concat(violations.map((v) => "policy: " + v));
    },
    async close() {
      await context.close();
    },
  };
  return session;
}

// Gives the calling test file one host and one scratch folder for all its tests (`take`
// receives them once they exist, and may prepare the file's fixtures there) and answers withPage(options, body): a fresh page on that
// host for `body`, which must leave no fault behind.
function hostPerFile(take) {
  const state = {};
  before(async () => {
    state.host = await startHost();
    state.dir = scratch();
    await take(state.host, state.dir);
  });
  after(async () => {
    if (state.host) await state.host.stop();
    if (state.dir) fs.rmSync(state.dir, { recursive: true, force: true });
  });
  return async function withPage(options, body) {
    const session = await openPage(state.host, options);
    try {
      await body(session.page, session);
      assert.deepEqual(await session.allFaults(), []);
    } finally {
      await session.close();
    }
  };
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + ".png");
  await page.screenshot({ path: file, fullPage: true, animations: "disabled" });
  return file;
}

// Text of an element, as the user reads it.
const text = (page, selector) => page.locator(selector).innerText();
const visible = (page, selector) => page.locator(selector).isVisible();

// How many answers of `command` the page has been handed so far.
const answerCount = (page, command) => page.evaluate((c) => window.__morvekTransport.answered[c] || 0, command);

// Waits until the page has been handed `count` answers of `command` in all, and so has
// handled them.
const answered = (page, command, count, timeout = 20000) =>
  page.waitForFunction(([c, n]) => (window.__morvekTransport.answered[c] || 0) >= n, [command, count], { timeout });

// Holds the next operation of `page` at each of its "progress" events (the host sends the
// event, then waits): `until(predicate, arg)` lets it go on one event at a time until the
// page's state satisfies `predicate`, and leaves it held there; `release()` lets it run on
// unpaced; `cancelWith(press)` cancels from the page with `press` and, once the cancel has
// been answered, lets the operation run on to see it. Call before the operation starts.
async function holdAtProgress(host, page) {
  const count = () => page.evaluate(() => window.__progressEvents);
  let seen = await page.evaluate(() => {
    if (window.__progressEvents === undefined) {
      window.__progressEvents = 0;
      window.morvekShell.listen("progress", () => window.__progressEvents++);
    }
    return window.__progressEvents;
  });
  await host.pace(HELD_MS);
  return {
    async until(predicate, arg) {
      for (;;) {
        await page.waitForFunction((n) => window.__progressEvents > n, seen, { timeout: 60000 });
        if (await page.evaluate(predicate, arg)) return;
        seen = await count();
        await host.pace(HELD_MS);  // one step: the held event goes on, the next one waits
      }
    },
    release: () => host.pace(0),
    async cancelWith(press) {
      const cancels = await answerCount(page, "cancel");
      await press();
      await answered(page, "cancel", cancels + 1);
      await host.pace(0);
    },
  };
}

// Waits until `selector` is shown.
const shown = (page, selector, timeout = 20000) =>
  page.locator(selector).waitFor({ state: "visible", timeout });

module.exports = {
  ARTIFACTS,
  answerCount,
  answered,
  holdAtProgress,
  hostPerFile,
  startHost,
  openPage,
  screenshot,
  scratch,
  shown,
  text,
  visible,
};
