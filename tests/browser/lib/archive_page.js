// Steps and checks shared by the tests of the operations on one selected archive.
"use strict";

const assert = require("node:assert/strict");

// Drops `archive` on the page and waits for its preview of `rows` rows.
async function showArchive(host, page, archive, rows) {
  await host.drop([archive]);
  await page.waitForFunction((n) => document.getElementById("preview-list").children.length === n, rows);
}

// After an operation on the archive: idle, still in mode "extract", the selection card
// with its preview unfolded and no row marked.
async function assertBackOnArchive(page) {
  assert.deepEqual(await page.evaluate(() => ({
    mode,
    busy,
    selection: !document.getElementById("selection").classList.contains("hidden"),
    unfolded: document.getElementById("preview").open,
    marked: document.querySelectorAll("#preview-list li.selected").length,
  })), { mode: "extract", busy: false, selection: true, unfolded: true, marked: 0 });
}

// Waits until the host's log `list` ("dialogs", "opener") holds more than `count` entries
// and the page is idle again; answers the newest entry. The log is read first: right after
// the click that asks, the page may not have turned busy yet.
async function nextLogged(host, page, list, count) {
  for (let i = 0; i < 200; i++) {
    const entries = (await host.log())[list];
    if (entries.length > count) {
      await page.waitForFunction(() => !busy);
      return entries[entries.length - 1];
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`nothing came in the ${list} log`);
}

module.exports = { assertBackOnArchive, nextLogged, showArchive };
