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

module.exports = { assertBackOnArchive, showArchive };
