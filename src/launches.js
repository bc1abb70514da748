"use strict";
// Launches from the command line and the file manager's menus: each becomes a job of the
// launch queue, worked off one after another; a direct menu action that succeeded closes
// the window by itself after a short countdown. Loaded after main.js, whose state and
// flows it drives.

const LAUNCH_ACTIONS = ["open", "compress", "compress-zip", "compress-7z", "extract-here", "extract-to"];
const BATCH_MS = 400;
const QUEUE_RESUME_MS = 300;
const AUTO_CLOSE_SECONDS = 3;
const CTX_NOTICE_DELAY_MS = 1500;

// Jobs waiting, oldest first: { action, paths }.
let cliQueue = [];
// The compress launch being gathered, its 400 ms timer, and whether the queue is being
// worked off.
let cliBatch = null;
let cliBatchTimer = null;
let cliRunning = false;
// The resume after a result card, pending while the queue stands still.
let cliResumeTimer = null;
// The job that stopped the queue at its archive's password request, while the user has not
// extracted that archive yet: { job, archive }, or null. Worked off before the user answered,
// the queue takes it back behind the jobs waiting then, so its request is not lost.
let cliAwaitingUser = null;
let autoCloseTimer = null;
let autoCloseLeft = 0;

// Takes one launch ({ action, paths } as the backend sends it).
function handleLaunch(launch) {
  if (!launch || typeof launch !== "object" || !LAUNCH_ACTIONS.includes(launch.action)) return;
  const paths = Array.isArray(launch.paths) ? launch.paths.filter((p) => typeof p === "string" && p !== "") : [];
  if (paths.length === 0) return;
  // The window that was about to close stays for the new work.
  cancelAutoClose();
  const action = launch.action;
  if (action.startsWith("compress")) {
    if (cliBatch && cliBatch.action === action) {
      cliBatch.paths.push(...paths);
    } else {
      if (cliBatch) {
        // Another compress action closes the batch being gathered: it runs first.
        cliQueue.push(cliBatch);
        runCliQueue();
      }
      cliBatch = { action, paths: [...paths] };
    }
    clearTimeout(cliBatchTimer);
    cliBatchTimer = setTimeout(() => {
      cliBatchTimer = null;
      if (cliBatch) cliQueue.push(cliBatch);
      cliBatch = null;
      runCliQueue();
    }, BATCH_MS);
    return;
  }
  for (const path of paths) cliQueue.push({ action, paths: [path] });
  runCliQueue();
}

// Runs the waiting jobs in order until one needs the user (answers false).
async function runCliQueue() {
  if (cliRunning || busy) return;
  cliRunning = true;
  // Whatever runs now decides when the queue stops again; a resume armed before must not
  // start it past a job that will wait for the user.
  clearTimeout(cliResumeTimer);
  cliResumeTimer = null;
  if (cliAwaitingUser && cliQueue.length > 0) {
    cliQueue.push(cliAwaitingUser.job);
    cliAwaitingUser = null;
  }
  try {
    while (cliQueue.length > 0) {
      const job = cliQueue.shift();
      if (!(await runCliJob(job))) break;
    }
  } finally {
    cliRunning = false;
  }
}

// One job: its paths become the selection, then the action's step runs. Answers whether
// the queue may go on.
async function runCliJob(job) {
  if (busy) {
    // An operation of the user's started meanwhile: the job waits for its result card.
    cliQueue.unshift(job);
    return false;
  }
  const direct = job.action !== "compress" && job.action !== "open";
  const taken = await setSelection(job.paths, {
    forceCompress: job.action.startsWith("compress"),
    quick: direct,
  });
  // Nothing of it exists any more: the selection step showed why, and nothing else runs.
  if (!taken) return true;
  autoMode = direct;
  switch (job.action) {
    case "compress-zip":
    case "compress-7z":
      if (mode !== "compress") return true;
      chooseRadio("format", job.action === "compress-zip" ? "zip" : "7z");
      await applyFormat();
      return doCompress();
    case "extract-here":
    case "extract-to":
      if (mode !== "extract") return true;
      // extract-to leaves the destination field empty: the backend picks the folder named
      // after the archive.
      if (await doExtract(job.action === "extract-here")) return true;
      // The selection was taken without the password field: shown now, it asks the user.
      if (isShown($("extract-password-field"))) cliAwaitingUser = { job, archive: selected[0].path };
      return false;
    default:
      return true;
  }
}

// What every result card (of the kind `kind`) asks of the launches: the countdown, and waiting
// jobs go on. A card shown by a job of the running queue arms nothing: the loop itself goes
// on, or stops for the user, and then only a later card resumes it.
function afterResultCard(kind) {
  // The user extracted the archive whose password the queue stopped at: its job is done.
  if (cliAwaitingUser && kind === "extraer" && selected.length === 1 && selected[0].path === cliAwaitingUser.archive) {
    cliAwaitingUser = null;
  }
  scheduleAutoClose();
  if (cliRunning || cliQueue.length === 0) return;
  clearTimeout(cliResumeTimer);
  cliResumeTimer = setTimeout(() => {
    cliResumeTimer = null;
    runCliQueue();
  }, QUEUE_RESUME_MS);
}

function drawAutoClose() {
  const line = $("result-autoclose");
  const keep = document.createElement("button");
  keep.type = "button";
  keep.className = "link";
  keep.textContent = T("mantenerAbierta");
  keep.addEventListener("click", cancelAutoClose);
  line.replaceChildren(document.createTextNode(T("seCierraEn", { s: autoCloseLeft })), keep);
}

// After a direct action's result: "closing in 3 s", then the window closes.
function scheduleAutoClose() {
  if (!autoMode || loadPrefs().autoClose !== true || cliQueue.length > 0) return;
  // A window that shows skipped inputs stays open.
  if (isShown($("result-skipped"))) return;
  cancelAutoClose();
  autoCloseLeft = AUTO_CLOSE_SECONDS;
  drawAutoClose();
  show($("result-autoclose"), true);
  autoCloseTimer = setInterval(() => {
    autoCloseLeft--;
    if (autoCloseLeft > 0) {
      drawAutoClose();
      return;
    }
    cancelAutoClose();
    shell.closeWindow().catch(() => {});
  }, 1000);
}

function cancelAutoClose() {
  clearInterval(autoCloseTimer);
  autoCloseTimer = null;
  const line = $("result-autoclose");
  line.replaceChildren();
  show(line, false);
}

// The start-up's launches: subscribed to "cli" first, so none is lost between the two,
// then the launches that waited for the page. A "cli" launch that arrives before that
// answer came after them, and waits for them.
async function takeStartupLaunches() {
  let early = [];
  await shell.listen("cli", (event) => {
    if (early) early.push(event && event.payload);
    else handleLaunch(event && event.payload);
  });
  try {
    const waiting = await shell.invoke("startup_args");
    if (Array.isArray(waiting)) for (const launch of waiting) handleLaunch(launch);
  } catch {
    // No start-up launches: the page simply starts empty.
  }
  const later = early;
  early = null;
  for (const launch of later) handleLaunch(launch);
  setTimeout(maybeShowCtxNotice, CTX_NOTICE_DELAY_MS);
}
