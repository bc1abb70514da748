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

// Jobs in the order they are worked off: { action, paths }. A job stays first while it
// runs, and while it waits for the user at its archive's password request (`cliAsking`); it
// leaves the queue once it has run (succeeded, failed or was cancelled) or the user cleared it.
let cliQueue = [];
// The compress launch being gathered, its 400 ms timer, and whether the queue is being
// worked off.
let cliBatch = null;
let cliBatchTimer = null;
let cliRunning = false;
// The first job stopped at its archive's password request: the queue stands still until the
// user extracts that archive or clears the page, or until a result card moves it on, which
// runs the job again, so it asks again.
let cliAsking = false;
// The resume after a result card or a clearing, pending while the queue stands still.
let cliResumeTimer = null;
// Launched paths that were gone when their job ran, until no launched job waits any more and
// a card names them.
let cliGone = [];
let autoCloseTimer = null;
let autoCloseLeft = 0;
// Launches received from the backend so far (the start-up list, "cli" and "cli-plain"
// events), counted as they arrive: the window closes by itself only when no other launch
// was sent to it.
let launchesReceived = 0;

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

// Runs the jobs in order until one stops the queue: it asks for a password (and stays
// first), found the page busy (stays first), or failed or was cancelled (leaves the queue).
async function runCliQueue() {
  if (cliRunning || busy || cliAsking) return;
  cliRunning = true;
  // Whatever runs now decides when the queue stops again.
  clearTimeout(cliResumeTimer);
  cliResumeTimer = null;
  try {
    while (cliQueue.length > 0) {
      const job = cliQueue[0];
      const outcome = await runCliJob(job);
      if (outcome === "asking") cliAsking = true;
      if (outcome === "asking" || outcome === "blocked") break;
      cliQueue.shift();
      if (outcome === "failed") break;
    }
  } catch (error) {
    // A job that ended abnormally has run: its error card says why.
    cliQueue.shift();
    showError(errorText(error));
  } finally {
    cliRunning = false;
  }
  nameGoneLaunches();
}

// One job: its paths become the selection, then the action's step runs. Answers "done",
// "failed" (failed or cancelled: its card shows), "asking" (its archive needs a password
// the user has to type) or "blocked" (an operation of the user's runs: the job has not run).
async function runCliJob(job) {
  if (busy) return "blocked";
  const direct = job.action !== "compress" && job.action !== "open";
  const { state: taken, gone } = await takeSelection(job.paths, {
    forceCompress: job.action.startsWith("compress"),
    quick: direct,
    launched: true,
  });
  cliGone.push(...gone);
  if (taken === "refused") return "blocked";
  // Nothing of it exists any more: the selection step showed why, and nothing else runs.
  if (taken === "gone") return "done";
  if (taken !== "taken") return "failed";
  autoMode = direct;
  switch (job.action) {
    case "compress-zip":
    case "compress-7z":
      if (mode !== "compress") return "done";
      chooseRadio("format", job.action === "compress-zip" ? "zip" : "7z");
      await applyFormat();
      if (busy) return "blocked";
      return (await doCompress()) ? "done" : "failed";
    case "extract-here":
    case "extract-to":
      if (mode !== "extract") return "done";
      // extract-to leaves the destination field empty: the backend picks the folder named
      // after the archive.
      if (await doExtract(job.action === "extract-here")) return "done";
      // The selection was taken without the password field: shown now, it asks the user.
      return isShown($("extract-password-field")) ? "asking" : "failed";
    default:
      return "done";
  }
}

// The job asking for its password, while the queue stands still at it; else null.
const askingJob = () => (cliAsking && !cliRunning ? cliQueue[0] : null);

// Whether the page shows the request of the job asking for its password: its archive is the
// selection shown, with the password field.
function showsAskingRequest() {
  const asking = askingJob();
  return Boolean(asking) && mode === "extract" && selected.length === 1 && selected[0].path === asking.paths[0] &&
    isShown($("selection")) && isShown($("extract-password-field"));
}

// Takes the job asking for its password off the queue: it was extracted, cancelled, failed,
// or the user cleared it.
function dropAskingJob() {
  cliQueue.shift();
  cliAsking = false;
}

// Moves the queue on 300 ms from now, when jobs wait and it stands still. A job asking for
// its password is run again then, so it asks again; an operation of the user's that runs by
// then leaves it to that operation's result card.
function resumeCliQueueSoon() {
  if (cliRunning || cliQueue.length === 0) return;
  clearTimeout(cliResumeTimer);
  cliResumeTimer = setTimeout(() => {
    cliResumeTimer = null;
    if (busy) return;
    cliAsking = false;
    runCliQueue();
  }, QUEUE_RESUME_MS);
}

// What every result card (of the kind `kind`) asks of the launches: the job asking for the
// archive just extracted is done, the countdown when no job waits, and waiting jobs go on. A
// card shown by a job of the running queue arms nothing: the loop itself goes on, or stops.
function afterResultCard(kind) {
  const asking = askingJob();
  if (asking && kind === "extraer" && selected.length === 1 && selected[0].path === asking.paths[0]) dropAskingJob();
  nameGoneLaunches();
  scheduleAutoClose();
  resumeCliQueueSoon();
}

// The user's own extraction of `archive` ended without a result card: cancelled, or failed
// otherwise than for its password. The job asking for that archive has run: it leaves the
// queue, which stands still until the next result card or clearing.
function afterExtractStopped(archive) {
  const asking = askingJob();
  if (asking && asking.paths[0] === archive) dropAskingJob();
  nameGoneLaunches();
}

// The user cleared the page ("Quitar", a new operation). The job asking for its password
// leaves the queue when `requestShown`, the page showed its request; else the request comes
// back with the waiting jobs, which go on.
function afterUserClear(requestShown) {
  if (requestShown) dropAskingJob();
  nameGoneLaunches();
  resumeCliQueueSoon();
}

// Once no launched job waits, the paths that were gone when their job ran are named where
// the user sees them: the error card of the one job they all were may name them already;
// else the skipped list of the result card shown, or of a result card of their own. The
// window stays open meanwhile.
function nameGoneLaunches() {
  if (cliGone.length === 0 || launchesWaiting()) return;
  const gone = cliGone;
  cliGone = [];
  if (isShown($("error")) && $("error-msg").textContent === goneError(gone)) return;
  const items = gone.map((name) => ({ name, reason: T("yaNoExiste"), gone: true }));
  if (isShown($("result"))) showSkipped(skippedShown.concat(items));
  else showLeftOut(items, T("rutasNoExisten"), { gone: true });
  cancelAutoClose();
}

// Whether a launched job waits: queued behind the one running, asking, or being gathered.
const launchesWaiting = () => cliQueue.length > (cliRunning ? 1 : 0) || cliBatch !== null;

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
  if (!autoMode || loadPrefs().autoClose !== true || launchesWaiting()) return;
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
    closeUnlessLaunched();
  }, 1000);
}

function cancelAutoClose() {
  clearInterval(autoCloseTimer);
  autoCloseTimer = null;
  const line = $("result-autoclose");
  line.replaceChildren();
  show(line, false);
}

// The countdown's close. The backend refuses it when a launch was sent to the page after
// those received here: that launch is on its way, and runs instead.
function closeUnlessLaunched() {
  shell.closeWindow({ launches: launchesReceived }).catch(() => {});
}

// The start-up's launches: subscribed to "cli" first, so none is lost between the two,
// then the launches that waited for the page. A "cli" launch that arrives before that
// answer came after them, and waits for them.
async function takeStartupLaunches() {
  let early = [];
  // A later launch without paths asks for the window: the countdown that would close it
  // stops. The backend emits these only once the start-up list is taken.
  await shell.listen("cli-plain", () => {
    launchesReceived++;
    cancelAutoClose();
  });
  await shell.listen("cli", (event) => {
    launchesReceived++;
    if (early) early.push(event && event.payload);
    else handleLaunch(event && event.payload);
  });
  try {
    const waiting = await shell.invoke("startup_args");
    if (Array.isArray(waiting)) {
      launchesReceived += waiting.length;
      for (const launch of waiting) handleLaunch(launch);
    }
  } catch {
    // No start-up launches: the page simply starts empty.
  }
  const later = early;
  early = null;
  for (const launch of later) handleLaunch(launch);
  setTimeout(maybeShowCtxNotice, CTX_NOTICE_DELAY_MS);
}
