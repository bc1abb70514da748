"use strict";
// The page script: selection, preview, the compress and extract flows, progress, results
// and errors. Everything the user reads goes in through textContent; texts come from
// idiomas.js. The only way out of the page is window.morvekShell.

const shell = window.morvekShell;
const $ = (id) => document.getElementById(id);

// Format ids of the backend: label, whether a password is offered, one input only, read
// only, and the key of the hint line.
const FORMAT_INFO = {
  zip: { label: "zip", password: true, single: false, readOnly: false, hint: "hintZip" },
  "7z": { label: "7z", password: true, single: false, readOnly: false, hint: "hint7z" },
  targz: { label: "tar.gz", password: false, single: false, readOnly: false, hint: "hintTargz" },
  tarxz: { label: "tar.xz", password: false, single: false, readOnly: false, hint: "hintTarxz" },
  tarbz2: { label: "tar.bz2", password: false, single: false, readOnly: false, hint: "hintTarbz2" },
  tar: { label: "tar", password: false, single: false, readOnly: false, hint: "hintTar" },
  gz: { label: "gz", password: false, single: true, readOnly: false, hint: "hintGz" },
  xz: { label: "xz", password: false, single: true, readOnly: false, hint: "hintXz" },
  bz2: { label: "bz2", password: false, single: true, readOnly: false, hint: "hintBz2" },
  rar: { label: "rar", password: true, single: false, readOnly: true, hint: null },
  zst: { label: "zst", password: false, single: false, readOnly: true, hint: null },
  tarzst: { label: "tar.zst", password: false, single: false, readOnly: true, hint: null },
};

const formatRow = (id) => (Object.hasOwn(FORMAT_INFO, id) ? FORMAT_INFO[id] : null);
const isSingleFormat = (id) => Boolean(formatRow(id) && formatRow(id).single);

const PREVIEW_ROWS = 300;
const SKIPPED_ROWS = 200;
const BOMB_BYTES = 1024 ** 3;
const ARCHIVE_EXTENSIONS = ["zip", "7z", "rar", "tar", "gz", "tgz", "xz", "txz", "bz2", "tbz2",
  "tbz", "zst", "tzst", "001"];

// Page state.
let selected = [];
let mode = null;
let lastOutput = null;
let busy = false;
let autoMode = false;
let previewRetry = null;
let progressStart = 0;
let progressTimer = null;
let progressDone = 0;
let progressTotal = 0;

// Every replacement of the selection moves `selectionEpoch`; an answer that comes back
// under an older epoch, or after a newer request of its kind went out, changes nothing.
let selectionEpoch = 0;
let inspectRequest = 0;
let previewRequest = 0;
let outputRequest = 0;
let destTyped = false;
// The buttons' own disabled states while an operation has them all disabled.
let savedButtons = null;
// An error of a background preview that came while an operation ran.
let deferredError = null;
// What the result card's skipped-files section lists.
let skippedShown = [];

// ---- formats of numbers, times and paths ----

function fmtBytes(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return Math.round(n) + " B";
  if (n < 1048576) return (n / 1024).toFixed(0) + " KB";
  if (n < 1073741824) return (n / 1048576).toFixed(1) + " MB";
  return (n / 1073741824).toFixed(2) + " GB";
}

function fmtSecs(ms) {
  const s = Math.round(ms / 1000);
  if (s < 60) return s + " s";
  return Math.floor(s / 60) + " " + T("minutos") + " " + (s % 60) + " s";
}

function fmtTiempo(ms) {
  if (ms < 1000) return ms + " ms";
  return (ms / 1000).toFixed(1) + " s";
}

function fmtDate(seconds) {
  if (seconds === null || seconds === undefined || typeof seconds !== "number") return "";
  const date = new Date(seconds * 1000);
  if (Number.isNaN(date.getTime())) return "";
  const two = (n) => String(n).padStart(2, "0");
  const day = two(date.getDate());
  const month = two(date.getMonth() + 1);
  const year = String(date.getFullYear()).padStart(4, "0");
  const time = two(date.getHours()) + ":" + two(date.getMinutes());
  return (Idioma.actual === "en" ? month + "/" + day : day + "/" + month) + "/" + year + " " + time;
}

function parentDir(path) {
  const sep = path.includes("\\") ? "\\" : "/";
  const cut = path.lastIndexOf(sep);
  const parent = cut < 0 ? "" : path.slice(0, cut);
  return parent === "" ? null : parent;
}

// The text of a rejection: the error string itself, or what a failed transport or a script
// error says about itself.
function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string" && error.message) return error.message;
  return String(error);
}

// A command call that never rejects: { ok, value } or { ok: false, error }.
async function call(command, args) {
  try {
    return { ok: true, value: await shell.invoke(command, args) };
  } catch (error) {
    return { ok: false, error };
  }
}

const show = (el, visible) => el.classList.toggle("hidden", !visible);
const isShown = (el) => !el.classList.contains("hidden");
const radioValue = (name) => {
  const chosen = document.querySelector('input[name="' + name + '"]:checked');
  return chosen ? chosen.value : null;
};
const chooseRadio = (name, value) => {
  for (const radio of document.querySelectorAll('input[name="' + name + '"]')) {
    if (radio.value === value) {
      radio.checked = true;
      return true;
    }
  }
  return false;
};

// Sets a button's own disabled state; while an operation runs it is the state the button
// gets back at the end.
function setButtonDisabled(button, disabled) {
  if (busy && savedButtons && savedButtons.has(button)) savedButtons.set(button, disabled);
  else button.disabled = disabled;
}

// ---- list rows ----

function li(kind, name, date, size) {
  const row = document.createElement("li");
  const cells = [["kind", kind], ["name", name], ["date", date], ["size", size]];
  for (const [cls, text] of cells) {
    const cell = document.createElement("span");
    cell.className = cls;
    cell.textContent = text === null || text === undefined ? "" : String(text);
    row.appendChild(cell);
  }
  row.querySelector(".name").title = name === null || name === undefined ? "" : String(name);
  return row;
}

function moreRow(n) {
  const row = document.createElement("li");
  row.className = "more";
  const cell = document.createElement("span");
  cell.className = "name";
  cell.textContent = T("yNMas", { n });
  row.append(document.createElement("span"), cell);
  return row;
}

// ---- progress, results and errors ----

function updateProgressMeta() {
  const elapsed = Date.now() - progressStart;
  const parts = [];
  if (progressTotal > 1) {
    parts.push(T("progresoDe", { a: fmtBytes(progressDone), b: fmtBytes(progressTotal) }));
  }
  if (elapsed >= 1000) parts.push(fmtSecs(elapsed));
  if (elapsed >= 1500 && progressDone > 0) {
    const rate = progressDone / (elapsed / 1000);
    parts.push(fmtBytes(rate) + "/s");
    if (progressTotal > progressDone && elapsed > 3000) {
      parts.push(T("faltan", { t: fmtSecs(((progressTotal - progressDone) / rate) * 1000) }));
    }
  }
  $("progress-meta").textContent = parts.join(" · ");
}

function onProgress(payload) {
  if (!payload || typeof payload !== "object") return;
  progressDone = Number(payload.done) || 0;
  progressTotal = Number(payload.total) || 0;
  const pct = progressTotal === 0 ? 0 : Math.min(100, Math.round((progressDone / progressTotal) * 100));
  $("bar-fill").style.width = pct + "%";
  $("progress-pct").textContent = pct + "%";
  $("progress-file").textContent = typeof payload.current === "string" ? payload.current : "";
  updateProgressMeta();
}

function startProgress(title) {
  busy = true;
  cancelAutoClose();
  progressStart = Date.now();
  progressDone = 0;
  progressTotal = 0;
  $("progress-meta").textContent = "";
  clearInterval(progressTimer);
  progressTimer = setInterval(updateProgressMeta, 500);
  $("progress-title").textContent = title;
  $("bar-fill").style.width = "0%";
  $("progress-pct").textContent = "0%";
  $("progress-file").textContent = "";
  for (const id of ["error", "result", "selection"]) show($(id), false);
  show($("progress"), true);
  savedButtons = new Map();
  for (const button of document.querySelectorAll("button")) {
    savedButtons.set(button, button.disabled);
    button.disabled = true;
  }
  const cancel = $("btn-cancel");
  cancel.disabled = false;
  cancel.textContent = T("cancelar");
}

function endProgress() {
  busy = false;
  clearInterval(progressTimer);
  progressTimer = null;
  show($("progress"), false);
  const saved = savedButtons;
  savedButtons = null;
  for (const button of document.querySelectorAll("button")) {
    button.disabled = saved && saved.has(button) ? saved.get(button) : false;
  }
  if (deferredError !== null) {
    // The operation's own card comes first; the background error follows it.
    const error = deferredError;
    deferredError = null;
    setTimeout(() => {
      if (!busy) showError(error);
    }, 0);
  }
}

async function doCancel() {
  if (!busy) return;
  const button = $("btn-cancel");
  if (button.disabled) return;
  button.disabled = true;
  button.textContent = T("cancelando");
  const answer = await call("cancel");
  if (!answer.ok) showError(errorText(answer.error));
}

function showError(error) {
  $("error-msg").textContent = TError(error);
  show($("error"), true);
  show($("progress"), false);
  if (mode !== null) show($("selection"), true);
}

function setResultCard(title, message, { warn = false } = {}) {
  show(document.querySelector("#result .badge-ok"), !warn);
  show(document.querySelector("#result .badge-warn"), warn);
  $("result-title").textContent = title;
  $("result-msg").textContent = message;
  $("result-stats").replaceChildren();
}

function addStat(label, value) {
  const box = document.createElement("div");
  box.className = "stat";
  const name = document.createElement("div");
  name.className = "stat-label";
  name.textContent = label;
  const figure = document.createElement("div");
  figure.className = "stat-value";
  figure.textContent = value;
  box.append(name, figure);
  $("result-stats").appendChild(box);
}

function showCancelled(message) {
  lastOutput = null;
  setResultCard(T("operacionCancelada"), message);
  showSkipped([]);
  show($("btn-reveal"), false);
  show($("selection"), false);
  show($("result"), true);
}

const STAT_LABELS = {
  comprimir: ["statOriginal", "statComprimido"],
  extraer: ["statDelComprimido", "statExtraido"],
  sfx: ["statDelComprimido", "statAutoextraible"],
};

function showResult(title, message, result, kind = "comprimir") {
  const labels = STAT_LABELS[kind] || STAT_LABELS.comprimir;
  lastOutput = result.output;
  show($("btn-reveal"), true);
  setResultCard(title, message);
  const bytesIn = Number(result.bytes_in) || 0;
  const ms = Number(result.ms) || 0;
  addStat(T("statArchivos"), String(result.files));
  addStat(T("statCarpetas"), String(result.dirs));
  addStat(T(labels[0]), String(result.bytes_in_h));
  addStat(T(labels[1]), String(result.bytes_out_h));
  if (kind === "comprimir" && bytesIn > 0) {
    addStat(T("statRelacion"), T("statFinalValor", { p: Number(result.ratio).toFixed(1) }));
  }
  addStat(T("statTiempo"), fmtTiempo(ms));
  if (bytesIn > 0 && ms > 0) {
    addStat(T("statVelocidad"), (bytesIn / 1000000 / (ms / 1000)).toFixed(0) + " MB/s");
  }
  showSkipped(result.skipped);
  show($("selection"), false);
  show($("result"), true);
  afterResultCard(kind);
}

// The result card holding only the list of what was left out, `message` above it, below
// whatever the page shows, scrolled into sight. `gone`: the list names launched paths that
// no longer exist, under a warning of their own rather than the mark of a finished job.
function showLeftOut(skipped, message, { gone = false } = {}) {
  const count = skipped.length;
  if (gone) {
    setResultCard(count === 1 ? T("unoYaNoExiste") : T("nYaNoExisten", { n: count }), message, { warn: true });
  } else {
    setResultCard(count === 1 ? T("unoQuedoFuera") : T("nQuedaronFuera", { n: count }), message);
  }
  show($("btn-reveal"), false);
  showSkipped(skipped);
  show($("result"), true);
  $("result").scrollIntoView({ block: "nearest" });
}

function showSkipped(skipped) {
  skippedShown = Array.isArray(skipped) ? skipped : [];
  const section = $("result-skipped");
  const list = $("result-skipped-list");
  list.replaceChildren();
  if (!Array.isArray(skipped) || skipped.length === 0) {
    show(section, false);
    return;
  }
  // Paths that were gone are not files that could not be read: with them in the list, the
  // summary names no reason and each row says its own.
  const unread = !skipped.some((item) => item && item.gone);
  const one = skipped.length === 1;
  $("result-skipped-summary").textContent = unread
    ? (one ? T("unoQuedoFuera") : T("nQuedaronFuera", { n: skipped.length }))
    : (one ? T("unoElementoFuera") : T("nElementosFuera", { n: skipped.length }));
  for (const item of skipped.slice(0, SKIPPED_ROWS)) {
    const row = document.createElement("li");
    const name = document.createElement("span");
    name.className = "skipped-name";
    name.textContent = String(item && item.name);
    name.title = String(item && item.name);
    const reason = document.createElement("span");
    reason.className = "reason";
    reason.textContent = " — " + String(item && item.reason);
    row.append(name, reason);
    list.appendChild(row);
  }
  if (skipped.length > SKIPPED_ROWS) {
    const row = document.createElement("li");
    row.className = "more";
    row.textContent = T("yNMas", { n: skipped.length - SKIPPED_ROWS });
    list.appendChild(row);
  }
  section.open = skipped.length <= 5;
  show(section, true);
}

// ---- compress options ----

function updateOptionsSummary() {
  const parts = [];
  if ($("use-password").checked) parts.push(T("optContrasena"));
  if ($("verify-after").checked) parts.push(T("optVerificar"));
  const volume = $("volume-size");
  if (volume.value !== "0") {
    const shown = volume.options[volume.selectedIndex].textContent;
    const cut = shown.indexOf(" (");
    parts.push(T("optPartes", { t: cut < 0 ? shown : shown.slice(0, cut) }));
  }
  $("options-summary").textContent = parts.join(" · ");
  if (parts.length > 0) $("options").open = true;
}

function updateEncryptNames() {
  const visible = radioValue("format") === "7z" && $("use-password").checked;
  show($("encrypt-names-box"), visible);
  if (!visible) $("encrypt-names").checked = false;
}

function updatePasswordHint() {
  const hint = $("password-hint");
  if (!$("use-password").checked) {
    show(hint, false);
    return;
  }
  hint.classList.remove("bad", "ok");
  const first = $("password").value;
  const second = $("password2").value;
  if (first === "") hint.textContent = T("avisoAes");
  else if (second !== "" && second !== first) {
    hint.textContent = T("noCoinciden");
    hint.classList.add("bad");
  } else if (first.length < 8) hint.textContent = T("contrasenaCorta");
  else if (second === first) {
    hint.textContent = T("contrasenasCoinciden");
    hint.classList.add("ok");
  } else hint.textContent = T("repiteContrasena");
  show(hint, true);
}

function passwordBoxChanged() {
  const on = $("use-password").checked;
  show($("password-box"), on);
  updatePasswordHint();
  updateEncryptNames();
  updateOptionsSummary();
  if (on) $("password").focus();
}

// { password } (null when none) or { error } with the message to show.
function passwordForCompress() {
  if (!$("use-password").checked) return { password: null };
  const first = $("password").value;
  if (first === "") return { error: T("escribeContrasena") };
  if (first !== $("password2").value) return { error: T("noCoinciden") };
  return { password: first };
}

function clearCompressOptions() {
  $("use-password").checked = false;
  $("password").value = "";
  $("password2").value = "";
  show($("password-box"), false);
  show($("password-hint"), false);
  $("encrypt-names").checked = false;
  show($("encrypt-names-box"), false);
  $("options").open = false;
  updateOptionsSummary();
}

async function applyFormat() {
  if (mode !== "compress") return;
  const value = radioValue("format") || "zip";
  const row = formatRow(value) || FORMAT_INFO.zip;
  $("format-hint").textContent = row.hint ? T(row.hint) : "";
  const box = $("use-password");
  const label = $("password-check");
  if (row.password) {
    box.disabled = false;
    label.classList.remove("disabled");
  } else {
    box.disabled = true;
    label.classList.add("disabled");
    box.checked = false;
    show($("password-box"), false);
    show($("password-hint"), false);
    updateOptionsSummary();
  }
  updateEncryptNames();
  const out = $("out-path");
  if (out.dataset.auto !== "1") return;
  const epoch = selectionEpoch;
  const request = ++outputRequest;
  const answer = await call("suggest_output", { inputs: selected.map((p) => p.path), format: value });
  // A late suggestion never replaces a newer one or what the user typed meanwhile.
  if (epoch !== selectionEpoch || request !== outputRequest || out.dataset.auto !== "1") return;
  if (answer.ok && typeof answer.value === "string") out.value = answer.value;
}

async function prepareCompressPanel() {
  const singleFile = selected.length === 1 && !selected[0].is_dir;
  for (const label of document.querySelectorAll(".format-single")) show(label, singleFile);
  if (!singleFile && isSingleFormat(radioValue("format"))) chooseRadio("format", "zip");
  const prefs = loadPrefs();
  if (!(isSingleFormat(prefs.format) && !singleFile)) chooseRadio("format", prefs.format);
  chooseRadio("level", prefs.level);
  $("out-path").dataset.auto = "1";
  await applyFormat();
  updateOptionsSummary();
  show($("mode-compress"), true);
}

function loadOptionPrefs() {
  const prefs = loadPrefs();
  $("verify-after").checked = prefs.verifyAfter === true;
  const volume = $("volume-size");
  const stored = String(prefs.volumeSize);
  volume.value = [...volume.options].some((o) => o.value === stored) ? stored : "0";
}

// ---- selection ----

function redibujarCabeceraSeleccion() {
  const files = selected.filter((p) => !p.is_dir);
  const dirs = selected.length - files.length;
  const parts = [];
  if (files.length > 0) parts.push(files.length === 1 ? T("unArchivo") : T("nArchivos", { n: files.length }));
  if (dirs > 0) parts.push(dirs === 1 ? T("unaCarpeta") : T("nCarpetas", { n: dirs }));
  const bytes = files.reduce((sum, p) => sum + (Number(p.size) || 0), 0);
  if (bytes !== 0) parts.push(fmtBytes(bytes));
  $("sel-total").textContent = parts.join(" · ");
  let title = T("seleccionado");
  if (mode === "extract-multi") title = T("nComprimidos", { n: selected.length });
  else if (mode === "extract") title = T("archivoComprimido");
  else if (mode === "compress") {
    title = selected.length === 1 ? T("elementoAComprimir") : T("nElementosAComprimir", { n: selected.length });
  }
  $("sel-title").textContent = title;
}

function resetAll() {
  selectionEpoch++;
  selected = [];
  mode = null;
  lastOutput = null;
  clearTimeout(previewRetry);
  previewRetry = null;
  $("sel-list").replaceChildren();
  $("sel-total").textContent = "";
  $("preview-list").replaceChildren();
  $("preview-note").textContent = "";
  show($("preview-note"), false);
  showSkipped([]);
  $("preview").open = false;
  clearCompressOptions();
  autoMode = false;
  $("extract-password").value = "";
  show($("extract-password-field"), false);
  destTyped = false;
  for (const id of ["selection", "mode-compress", "mode-extract-multi", "mode-extract", "progress",
    "result", "error", "settings"]) {
    show($(id), false);
  }
  cancelAutoClose();
  $("dropzone").classList.remove("compact");
}

const formatLabel = (id) => (formatRow(id) ? formatRow(id).label : T("kindArchivo"));

// Takes `paths` as the new selection. Answers true when it was taken.
async function setSelection(paths, options) {
  return (await takeSelection(paths, options)).state === "taken";
}

// The error that names launched paths which are all gone.
const goneError = (paths) => TError("E_NO_EXISTE\u0001" + paths.join(", "));

// Takes `paths` as the new selection; `launched` when they came from a launch, whose error
// names what is gone. Answers { state, gone }: `gone` lists the paths that no longer exist,
// `state` is "taken"; "refused" when an operation runs, or a newer selection went out
// meanwhile; "gone" when none of the paths exists (the error card says so); "failed" when the
// paths could not be inspected (the error card says why).
async function takeSelection(paths, { forceCompress = false, quick = false, launched = false } = {}) {
  if (busy || !Array.isArray(paths) || paths.length === 0) return { state: "refused", gone: [] };
  const request = ++inspectRequest;
  const answer = await call("inspect_paths", { paths });
  if (request !== inspectRequest || busy) return { state: "refused", gone: [] };
  if (!answer.ok) {
    showError(errorText(answer.error));
    return { state: "failed", gone: [] };
  }
  // One record for each path, in order.
  const infos = Array.isArray(answer.value) ? answer.value : [];
  const kept = infos.filter((p) => p && p.exists);
  const gone = paths.filter((p, i) => !(infos[i] && infos[i].exists));
  if (kept.length === 0) {
    showError(launched ? goneError(paths) : T("rutasNoExisten"));
    return { state: "gone", gone };
  }
  resetAll();
  const epoch = selectionEpoch;
  selected = kept;
  $("dropzone").classList.add("compact");
  show($("selection"), true);
  const list = $("sel-list");
  const allArchives = kept.every((p) => p.is_archive);
  if (!forceCompress && kept.length > 1 && allArchives) {
    mode = "extract-multi";
    for (const p of kept) list.appendChild(li(formatLabel(p.format), p.name, "", p.size_h));
    redibujarCabeceraSeleccion();
    show($("mode-extract-multi"), true);
  } else if (!forceCompress && kept.length === 1 && allArchives) {
    mode = "extract";
    const archive = kept[0];
    list.appendChild(li(formatLabel(archive.format), archive.name, "", archive.size_h));
    redibujarCabeceraSeleccion();
    show($("mode-extract"), true);
    if (quick) {
      $("dest-path").value = "";
    } else {
      const folder = await call("suggest_extract_dir", { archive: archive.path });
      if (epoch !== selectionEpoch) return { state: "taken", gone };
      if (!destTyped) $("dest-path").value = folder.ok && typeof folder.value === "string" ? folder.value : "";
      $("preview").open = true;
      loadPreview(archive.path, null);
    }
  } else {
    mode = "compress";
    for (const p of kept) {
      list.appendChild(li(p.is_dir ? T("kindCarpeta") : T("kindArchivo"), p.name, "", p.size_h));
    }
    redibujarCabeceraSeleccion();
    await prepareCompressPanel();
  }
  return { state: "taken", gone };
}

// ---- preview ----

function updateRemoveButton() {
  const marked = $("preview-list").querySelectorAll("li.selected").length;
  const button = $("btn-remove");
  setButtonDisabled(button, marked === 0);
  button.textContent = marked === 0 ? T("quitarDelZip") : T("quitarNDelZip", { n: marked });
}

async function loadPreview(archive, password) {
  const epoch = selectionEpoch;
  const request = ++previewRequest;
  const answer = await call("list_archive", { archive, password });
  if (epoch !== selectionEpoch || request !== previewRequest) return;
  if (!answer.ok) {
    // A failure beside a running operation waits for its end.
    if (busy) deferredError = errorText(answer.error);
    else showError(errorText(answer.error));
    return;
  }
  const listing = answer.value || {};
  const entries = Array.isArray(listing.entries) ? listing.entries : [];
  const list = $("preview-list");
  const note = $("preview-note");
  list.replaceChildren();
  note.textContent = "";
  show(note, false);
  for (const entry of entries.slice(0, PREVIEW_ROWS)) {
    const row = li(entry.is_dir ? T("kindCarpeta") : T("kindArchivo"), entry.name,
      fmtDate(entry.modified), entry.is_dir ? "" : entry.size_h);
    row.dataset.name = String(entry.name);
    if (entry.encrypted) row.classList.add("locked");
    if (!entry.is_dir) {
      row.classList.add("openable");
      row.title = String(entry.name) + "\n" + T("dobleClicAbrir");
    }
    row.addEventListener("click", () => {
      row.classList.toggle("selected");
      updateRemoveButton();
    });
    if (!entry.is_dir) row.addEventListener("dblclick", () => openEntry(archive, String(entry.name)));
    list.appendChild(row);
  }
  const isZip = listing.format === "zip";
  show($("edit-bar"), isZip);
  $("preview-help").textContent = T(isZip ? "previewAyudaZip" : "previewAyuda");
  updateRemoveButton();
  if (entries.length > PREVIEW_ROWS) list.appendChild(moreRow(entries.length - PREVIEW_ROWS));
  const passwordField = $("extract-password-field");
  show(passwordField, Boolean(listing.needs_password));
  if (listing.needs_password) $("extract-password").focus();

  const declared = entries.reduce((sum, e) => sum + (Number(e.size) || 0), 0);
  const onDisk = Number(selected[0] && selected[0].size) || 0;
  if (declared > BOMB_BYTES && onDisk > 0 && declared / onDisk > 100) {
    note.textContent = T("bombaPrefijo", { t: fmtBytes(declared) }) +
      T("bombaAviso", { x: Math.round(declared / onDisk) });
    show(note, true);
  }
  const title = $("preview-title");
  if (listing.names_hidden) {
    note.textContent = T("nombresCifrados");
    show(note, true);
    title.textContent = T("contenidoCifrado");
    return;
  }
  const files = entries.filter((e) => !e.is_dir).length;
  const cif = listing.needs_password ? T("sufijoCifrado") : "";
  title.textContent = files === 1 ? T("contenidoUno", { cif }) : T("contenidoN", { n: files, cif });
}

function schedulePreviewReload() {
  if (mode !== "extract" || $("preview-note").textContent === "") return;
  clearTimeout(previewRetry);
  previewRetry = setTimeout(() => {
    previewRetry = null;
    if (mode !== "extract" || selected.length === 0) return;
    const typed = $("extract-password").value;
    loadPreview(selected[0].path, typed === "" ? null : typed);
  }, 600);
}

// ---- the flows ----

// Runs a flow; whatever ends it abnormally (a script error, a broken transport) still ends
// its progress and shows the error card.
async function guarded(flow) {
  try {
    return await flow();
  } catch (error) {
    if (busy) endProgress();
    showError(errorText(error));
    return false;
  }
}

function doCompress() {
  return guarded(async () => {
    if (mode !== "compress" || busy) return false;
    const level = radioValue("level");
    const format = radioValue("format");
    const output = $("out-path").value.trim();
    const checked = passwordForCompress();
    if (checked.error !== undefined) {
      $("password").focus();
      showError(checked.error);
      return false;
    }
    const password = checked.password;
    if (!autoMode) savePrefs({ format, level });
    startProgress(T(password !== null ? "comprimiendoCifrando" : "comprimiendo"));
    const volume = Number($("volume-size").value);
    const answer = await call("compress", {
      inputs: selected.map((p) => p.path),
      output: output === "" ? null : output,
      format,
      level,
      password,
      encryptNames: password !== null && format === "7z" && $("encrypt-names").checked,
      volumeSize: autoMode || volume === 0 ? null : volume,
    });
    endProgress();
    if (!answer.ok) {
      if (answer.error === "CANCELLED") showCancelled(T("noSeCreoArchivo"));
      else showError(errorText(answer.error));
      return false;
    }
    const result = answer.value;
    const withKey = password !== null;
    if (!$("verify-after").checked) {
      showResult(T(withKey ? "creadoClave" : "creado"), result.output, result, "comprimir");
      return true;
    }
    startProgress(T("verificandoCreado"));
    const check = await call("verify", { archive: result.output, password });
    endProgress();
    if (check.ok) {
      showResult(T(withKey ? "creadoClaveVerificado" : "creadoVerificado"), result.output, result, "comprimir");
      return true;
    }
    if (check.error === "CANCELLED") {
      showResult(T(withKey ? "creadoClave" : "creado"), result.output + T("verificacionCancelada"),
        result, "comprimir");
      return true;
    }
    // The check's error goes in as received; its U+0001 is shown as ": ".
    showError(T("noPasaVerificacion", { e: errorText(check.error) }));
    return false;
  });
}

function askForPassword(message, selectTyped) {
  const field = $("extract-password");
  show($("extract-password-field"), true);
  showError(message);
  field.focus();
  if (selectTyped) field.select();
}

function extractArgs() {
  const typed = $("extract-password").value;
  return { archive: selected[0].path, password: typed === "" ? null : typed };
}

function doExtract(here) {
  return guarded(async () => {
    if (mode !== "extract" || busy) return false;
    const { archive, password } = extractArgs();
    const dest = here ? parentDir(archive) : $("dest-path").value.trim() || null;
    startProgress(T("extrayendo"));
    const answer = await call("extract", { archive, dest, password });
    endProgress();
    if (answer.ok) {
      showResult(T("extraccionCompleta"), answer.value.output, answer.value, "extraer");
      return true;
    }
    if (answer.error === "PASSWORD_REQUIRED") askForPassword(T("archivoProtegido"), false);
    else if (answer.error === "WRONG_PASSWORD") askForPassword(T("contrasenaIncorrecta"), true);
    else {
      if (answer.error === "CANCELLED") showCancelled(T("extraccionDetenida"));
      else showError(errorText(answer.error));
      afterExtractStopped(archive);
    }
    return false;
  });
}

function doVerify() {
  return guarded(async () => {
    if (mode !== "extract" || busy) return false;
    const { archive, password } = extractArgs();
    startProgress(T("verificando"));
    const answer = await call("verify", { archive, password });
    endProgress();
    if (answer.ok) {
      const result = answer.value;
      lastOutput = null;
      setResultCard(T("archivoBuenEstado"), T("verificadosSinErrores", { n: result.files }));
      addStat(T("statArchivos"), String(result.files));
      addStat(T("statTamanoReal"), String(result.bytes_out_h));
      addStat(T("statTiempo"), fmtTiempo(Number(result.ms) || 0));
      showSkipped([]);
      show($("btn-reveal"), false);
      show($("selection"), false);
      show($("result"), true);
      return true;
    }
    if (answer.error === "CANCELLED") showCancelled(T("verificacionDetenida"));
    else if (answer.error === "PASSWORD_REQUIRED") askForPassword(T("protegidoVerificar"), false);
    else if (answer.error === "WRONG_PASSWORD") askForPassword(T("contrasenaIncorrecta"), true);
    else showError(T("archivoDanado", { e: errorText(answer.error) }));
    return false;
  });
}

function doExtractMulti(here) {
  return guarded(async () => {
    if (mode !== "extract-multi" || busy) return false;
    const archives = selected.map((p) => p.path);
    const outputs = [];
    for (const archive of archives) {
      if (!(await setSelection([archive])) || mode !== "extract") break;
      if (!(await doExtract(here))) return false;
      outputs.push(lastOutput);
    }
    if (outputs.length > 0) {
      $("result-title").textContent = T("nExtraidos", { n: outputs.length });
      $("result-msg").textContent = outputs.join("\n");
    }
    return outputs.length > 0;
  });
}

// A dialog's answer (null when nothing was chosen), or undefined once the error card
// tells why the dialog could not open.
async function dialogAnswer(kind, options) {
  try {
    return await (kind === "save" ? shell.saveDialog(options) : shell.openDialog(options));
  } catch (error) {
    showError(errorText(error));
    return undefined;
  }
}

// ---- opening an entry, editing a zip, self-extractors ----

// Extensions of files that run when opened: Windows' own, then this system's launchable
// files.
const EXECUTABLE_EXTS = ["exe", "msi", "bat", "cmd", "com", "scr", "pif", "ps1", "vbs", "vbe", "js",
  "jse", "wsf", "wsh", "hta", "lnk", "reg", "inf", "cpl", "msc", "jar", "appx", "msix",
  "desktop", "sh", "run", "appimage", "bin"];
const SFX_STRIP = /\.(zip|7z|rar|tar|gz|xz|bz2|zst|tgz|txz|tbz2|tbz|tzst|001)$/i;
const CONFIRM_SHOWN = 6;

const baseName = (name) => name.slice(name.lastIndexOf("/") + 1);
function extensionOf(base) {
  const dot = base.lastIndexOf(".");
  return (dot < 0 ? base : base.slice(dot + 1)).toLowerCase();
}

function sfxSuggestion(archive) {
  return archive.replace(SFX_STRIP, "").replace(/\.tar$/i, "") + ".exe";
}

// A flow goes on after a dialog only while the page is still idle on the same archive.
const stillOn = (epoch) => !busy && mode === "extract" && epoch === selectionEpoch;

async function ask(message, title, okKey) {
  return (await shell.confirm(message, {
    title,
    kind: "warning",
    okLabel: T(okKey),
    cancelLabel: T("cancelar"),
  })) === true;
}

const markedNames = () =>
  [...$("preview-list").querySelectorAll("li.selected")].map((row) => row.dataset.name);

// The end of an operation on the selected archive that leaves it selected: the selection
// card again, or the password field with `required` (or `contrasenaIncorrecta` when
// `wrongAsks`), or the error card.
function afterArchiveEdit(answer, required, wrongAsks = true) {
  if (answer.ok) {
    show($("selection"), true);
    $("preview").open = true;
    return true;
  }
  if (answer.error === "CANCELLED") show($("selection"), true);
  else if (answer.error === "PASSWORD_REQUIRED") askForPassword(T(required), false);
  else if (answer.error === "WRONG_PASSWORD" && wrongAsks) askForPassword(T("contrasenaIncorrecta"), true);
  else showError(errorText(answer.error));
  return false;
}

function openEntry(archive, name) {
  return guarded(async () => {
    if (busy || mode !== "extract") return false;
    const epoch = selectionEpoch;
    const base = baseName(name);
    if (EXECUTABLE_EXTS.includes(extensionOf(base))) {
      const message = T("avisoEjecutable", { n: base }) + "\n\n" + T("soloSiConfias");
      if (!(await ask(message, T("dlgAbrirEjecutable"), "ejecutar")) || !stillOn(epoch)) return false;
    }
    const { password } = extractArgs();
    startProgress(T("abriendoArchivo", { n: base }));
    const answer = await call("open_entry", { archive, name, password });
    endProgress();
    return afterArchiveEdit(answer, "escribeContrasenaAbrir");
  });
}

// Reloads the preview of the selected archive with the typed password, unfolded, and shows
// the archive's size as an edit left it.
async function reloadPreview() {
  const { archive, password } = extractArgs();
  $("preview").open = true;
  await Promise.all([loadPreview(archive, password), refreshSelectedArchive(archive)]);
}

async function refreshSelectedArchive(archive) {
  const epoch = selectionEpoch;
  const answer = await call("inspect_paths", { paths: [archive] });
  if (epoch !== selectionEpoch || mode !== "extract" || !answer.ok || !Array.isArray(answer.value)) return;
  const info = answer.value[0];
  if (!info || !info.exists || info.path !== archive) return;
  selected = [info];
  $("sel-list").replaceChildren(li(formatLabel(info.format), info.name, "", info.size_h));
  redibujarCabeceraSeleccion();
}

function doAddToArchive(paths) {
  return guarded(async () => {
    if (mode !== "extract" || busy || paths.length === 0) return false;
    const { archive, password } = extractArgs();
    const level = loadPrefs().level || "balanced";
    startProgress(paths.length === 1 ? T("anadiendoUno") : T("anadiendoN", { n: paths.length }));
    const answer = await call("add_to_archive", { archive, inputs: paths, level, password });
    endProgress();
    if (!answer.ok) return afterArchiveEdit(answer, "zipCifradoAnadir", false);
    const skipped = answer.value && Array.isArray(answer.value.skipped) ? answer.value.skipped : [];
    await reloadPreview();
    afterArchiveEdit(answer, null);
    // What the add left out shows below the archive.
    if (skipped.length > 0) showLeftOut(skipped, archive);
    return true;
  });
}

async function pickToAdd(options) {
  if (busy || mode !== "extract") return;
  const epoch = selectionEpoch;
  const choice = await dialogAnswer("open", options);
  if (choice === undefined) return;
  const paths = asPaths(choice);
  if (paths.length > 0 && stillOn(epoch)) await doAddToArchive(paths);
}

function doRemoveSelected() {
  return guarded(async () => {
    if (mode !== "extract" || busy) return false;
    const names = markedNames();
    if (names.length === 0) return false;
    const epoch = selectionEpoch;
    const lines = [T("seQuitaran"), ""].concat(names.slice(0, CONFIRM_SHOWN).map((n) => "• " + n));
    if (names.length > CONFIRM_SHOWN) lines.push(T("yNMas", { n: names.length - CONFIRM_SHOWN }));
    if (!(await ask(lines.join("\n"), T("dlgQuitarDelZip"), "quitar")) || !stillOn(epoch)) return false;
    const { archive, password } = extractArgs();
    startProgress(T("quitando"));
    const answer = await call("remove_from_archive", { archive, names, password });
    endProgress();
    if (answer.ok) await reloadPreview();
    return afterArchiveEdit(answer, "zipCifradoQuitar");
  });
}

function doCreateSfx() {
  return guarded(async () => {
    if (mode !== "extract" || busy) return false;
    const epoch = selectionEpoch;
    const archive = selected[0].path;
    const output = await dialogAnswer("save", {
      title: T("dlgGuardarSfx"),
      defaultPath: sfxSuggestion(archive),
      filters: [{ name: T("filtroAutoextraible"), extensions: ["exe"] }],
    });
    if (typeof output !== "string" || output === "" || !stillOn(epoch)) return false;
    startProgress(T("creandoSfx"));
    const answer = await call("create_sfx", { archive, output });
    endProgress();
    if (answer.ok) {
      showResult(T("sfxCreado"), answer.value.output + T("sfxAviso"), answer.value, "sfx");
      return true;
    }
    if (answer.error === "CANCELLED") show($("selection"), true);
    else showError(errorText(answer.error));
    return false;
  });
}

// ---- paths in ----

function asPaths(choice) {
  if (typeof choice === "string") return [choice];
  if (Array.isArray(choice)) return choice.filter((p) => typeof p === "string");
  return [];
}

// Opens a dialog and takes its choice as the selection, unless the selection changed or an
// operation started while it was open.
async function pickInto(options) {
  if (busy) return;
  const epoch = selectionEpoch;
  const request = inspectRequest;
  const choice = await dialogAnswer("open", options);
  if (choice === undefined) return;
  if (busy || epoch !== selectionEpoch || request !== inspectRequest) return;
  const paths = asPaths(choice);
  if (paths.length > 0) await setSelection(paths);
}

const pickFiles = () => pickInto({ multiple: true, directory: false, title: T("dlgElegirArchivos") });

async function browseOutput() {
  if (busy || mode !== "compress") return;
  const epoch = selectionEpoch;
  const value = radioValue("format") || "zip";
  const label = formatRow(value) ? formatRow(value).label : value;
  const options = {
    title: T("dlgGuardarComo"),
    filters: [{ name: T("filtroComprimidoExt", { ext: label }), extensions: [label] }],
  };
  const current = $("out-path").value;
  if (current !== "") options.defaultPath = current;
  const choice = await dialogAnswer("save", options);
  if (choice === undefined) return;
  if (epoch !== selectionEpoch || typeof choice !== "string") return;
  $("out-path").value = choice;
  $("out-path").dataset.auto = "0";
}

async function browseDest() {
  if (busy || mode !== "extract") return;
  const epoch = selectionEpoch;
  const choice = await dialogAnswer("open", { multiple: false, directory: true, title: T("dlgExtraerEn") });
  if (choice === undefined) return;
  const paths = asPaths(choice);
  if (epoch !== selectionEpoch || paths.length === 0) return;
  $("dest-path").value = paths[0];
  destTyped = true;
}

// ---- wiring ----

function togglePasswordFields(ids) {
  const fields = ids.map($);
  const type = fields[0].type === "password" ? "text" : "password";
  for (const field of fields) field.type = type;
}

function bindPage() {
  const on = (id, event, handler) => $(id).addEventListener(event, handler);
  on("btn-files", "click", pickFiles);
  on("btn-folder", "click", () => pickInto({ multiple: true, directory: true, title: T("dlgElegirCarpeta") }));
  on("btn-zip", "click", () =>
    pickInto({
      multiple: false,
      directory: false,
      title: T("dlgAbrirComprimido"),
      filters: [
        { name: T("filtroComprimidos"), extensions: ARCHIVE_EXTENSIONS },
        { name: T("filtroTodos"), extensions: ["*"] },
      ],
    }),
  );
  const dropzone = $("dropzone");
  dropzone.addEventListener("click", (event) => {
    if (!event.target.closest("button")) pickFiles();
  });
  dropzone.addEventListener("keydown", (event) => {
    if (event.target !== dropzone || (event.key !== "Enter" && event.key !== " ")) return;
    event.preventDefault();
    event.stopPropagation();
    pickFiles();
  });
  shell.onDragDrop((event) => {
    const payload = event && event.payload;
    if (!payload) return;
    if (payload.type === "enter" || payload.type === "over") dropzone.classList.add("over");
    else if (payload.type === "leave") dropzone.classList.remove("over");
    else if (payload.type === "drop") {
      dropzone.classList.remove("over");
      setSelection(asPaths(payload.paths));
    }
  });

  // The user clears the page: launched jobs waiting behind it go on (launches.js), and the
  // one asking for its password leaves only when the page showed its request.
  const clearPage = () => {
    const requestShown = showsAskingRequest();
    resetAll();
    afterUserClear(requestShown);
  };
  on("btn-clear", "click", clearPage);
  on("btn-again", "click", clearPage);
  on("btn-error-close", "click", () => show($("error"), false));
  on("btn-cancel", "click", doCancel);
  on("btn-reveal", "click", async () => {
    if (lastOutput === null) return;
    try {
      await shell.revealItem(lastOutput);
    } catch (error) {
      showError(errorText(error));
    }
  });

  on("btn-compress", "click", doCompress);
  on("btn-extract", "click", () => doExtract(false));
  on("btn-extract-here", "click", () => doExtract(true));
  on("btn-verify", "click", doVerify);
  on("btn-extract-multi-here", "click", () => doExtractMulti(true));
  on("btn-extract-multi-folders", "click", () => doExtractMulti(false));
  on("btn-dest-browse", "click", browseDest);
  on("btn-add-files", "click", () => pickToAdd({ multiple: true, directory: false, title: T("dlgAnadirArchivos") }));
  on("btn-add-dir", "click", () => pickToAdd({ multiple: false, directory: true, title: T("dlgAnadirCarpeta") }));
  on("btn-remove", "click", doRemoveSelected);
  on("btn-sfx", "click", doCreateSfx);
  on("dest-path", "input", () => (destTyped = true));
  on("extract-password", "input", schedulePreviewReload);
  on("btn-xpw-toggle", "click", () => togglePasswordFields(["extract-password"]));

  for (const radio of document.querySelectorAll('input[name="format"]')) {
    radio.addEventListener("change", applyFormat);
  }
  on("out-path", "input", () => ($("out-path").dataset.auto = "0"));
  on("btn-out-browse", "click", browseOutput);
  on("use-password", "change", passwordBoxChanged);
  on("password", "input", updatePasswordHint);
  on("password2", "input", updatePasswordHint);
  on("btn-pw-toggle", "click", () => togglePasswordFields(["password", "password2"]));
  on("verify-after", "change", () => {
    savePrefs({ verifyAfter: $("verify-after").checked });
    updateOptionsSummary();
  });
  on("volume-size", "change", () => {
    savePrefs({ volumeSize: $("volume-size").value });
    updateOptionsSummary();
  });

  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      if (busy) {
        doCancel();
        return;
      }
      const open = ["about", "settings", "error"].map($).find(isShown);
      if (open) show(open, false);
      return;
    }
    if (event.key !== "Enter" || busy) return;
    if (event.target instanceof Element && event.target.closest("button")) return;
    // Only while the selection shows: Enter on a result never redoes the operation.
    if (!isShown($("selection"))) return;
    if (mode === "compress") {
      event.preventDefault();
      doCompress();
    } else if (mode === "extract") {
      event.preventDefault();
      doExtract(false);
    }
  });
}

// The start-up: handlers and the "progress" subscription first, then the language and a
// reset, then the launches that started the program (launches.js).
async function startPage() {
  bindPage();
  const progress = shell.listen("progress", (event) => onProgress(event.payload));
  Idioma.aplicar(Idioma.calcular(loadPrefs().idioma));
  loadOptionPrefs();
  resetAll();
  await progress;
  await takeStartupLaunches();
}

// Every page script has run once the document is parsed.
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", startPage, { once: true });
else startPage();
