"use strict";
// The settings card (right-click menu and default-app status, auto-close and language), the
// about card, the language switch and the one-time notice offering the right-click menu.
// Loaded after main.js, whose globals ($, call, show, T, busy, autoMode ...) it uses.

// The program path of the last menu status read: what an answered notice is stored for.
let ctxNoticeExe = null;
// The about record, asked once and kept; null until an answer came.
let aboutInfo = null;
// The notice is decided once per start.
let ctxNoticeAsked = false;
// Each status line shows only the answer of its newest read.
let ctxStatusRead = 0;
let assocStatusRead = 0;
// A registration command of the group runs: the group's buttons stay disabled meanwhile,
// so nothing is sent twice or crosswise.
const registering = { menu: false, assoc: false };
// Whether the last status read allows turning the menu on / declaring the default app.
let menuAvailable = true;
let assocAvailable = true;

const MENU_BUTTONS = ["btn-ctx-register", "btn-ctx-register-admin", "btn-ctx-unregister", "btn-ctx-notice-on"];
const ASSOC_BUTTONS = ["btn-assoc-set", "btn-assoc-unset"];

function syncRegistrationButtons() {
  for (const id of MENU_BUTTONS) setButtonDisabled($(id), registering.menu);
  setButtonDisabled($("btn-ctx-register"), registering.menu || !menuAvailable);
  setButtonDisabled($("btn-assoc-set"), registering.assoc || !assocAvailable);
  setButtonDisabled($("btn-assoc-unset"), registering.assoc);
}

// Runs a registration command of `group` with its buttons disabled; answers call()'s result.
async function runRegistration(group, command, args) {
  registering[group] = true;
  syncRegistrationButtons();
  try {
    return await call(command, args);
  } finally {
    registering[group] = false;
    syncRegistrationButtons();
  }
}

function setStatusLine(line, text, kind = null) {
  line.classList.remove("ok", "bad");
  if (kind) line.classList.add(kind);
  line.textContent = text;
}

// The registered menu command opens a program other than this one (letter case aside).
function opensOtherCopy(status) {
  return typeof status.exe === "string" && status.exe !== "" &&
    status.exe.toLowerCase() !== String(status.current_exe).toLowerCase();
}

const modernMenuMissing = (status) => Boolean(status.win11 && status.modern_available && !status.modern);

// ---- stored notice answer ----

function noticeAnsweredFor() {
  try {
    return window.localStorage.getItem(CTX_NOTICE_KEY) || "";
  } catch {
    return "";
  }
}

function ctxNoticeDone() {
  show($("ctx-notice"), false);
  if (!ctxNoticeExe) return;
  try {
    window.localStorage.setItem(CTX_NOTICE_KEY, ctxNoticeExe);
  } catch {
    // not remembered: the notice may come again
  }
}

// ---- the notice ----

const launchesPending = () => cliRunning || cliQueue.length > 0;

// Offers the right-click menu when it is off, opens another copy or lacks the Windows 11
// entry, unless a direct action may close the window or the answer is stored for this path.
async function maybeShowCtxNotice() {
  if (ctxNoticeAsked) return;
  ctxNoticeAsked = true;
  if (autoMode || launchesPending()) return;
  const answer = await call("context_menu_status");
  if (!answer.ok || !answer.value || typeof answer.value !== "object") return;
  const status = answer.value;
  if (status.supported !== true || status.dev === true || status.tienda === true) return;
  const current = typeof status.current_exe === "string" ? status.current_exe : "";
  if (noticeAnsweredFor() === current) return;
  ctxNoticeExe = current;
  let key = null;
  if (!status.registered) key = "avisoNoActivado";
  else if (opensOtherCopy(status)) key = "avisoOtraCopia";
  else if (modernMenuMissing(status)) key = "avisoSoloMasOpciones";
  if (key === null) {
    ctxNoticeDone();
    return;
  }
  $("ctx-notice-text").textContent = T(key);
  show($("ctx-notice"), true);
}

// ---- right-click menu ----

async function refreshCtxStatus() {
  const read = ++ctxStatusRead;
  const answer = await call("context_menu_status");
  if (read !== ctxStatusRead) return;
  const line = $("ctx-status");
  const register = $("btn-ctx-register");
  const admin = $("btn-ctx-register-admin");
  const unregister = $("btn-ctx-unregister");
  if (!answer.ok) {
    setStatusLine(line, errorText(answer.error));
    return;
  }
  const status = answer.value && typeof answer.value === "object" ? answer.value : {};
  ctxNoticeExe = typeof status.current_exe === "string" ? status.current_exe : null;
  if (status.supported !== true) {
    // Nothing here can turn a menu on: only the disabled main button stays.
    setStatusLine(line, T("soloWindows"));
    menuAvailable = false;
    syncRegistrationButtons();
    show(register, true);
    register.textContent = T("activar");
    show(admin, false);
    show(unregister, false);
    return;
  }
  menuAvailable = true;
  syncRegistrationButtons();
  if (status.tienda) {
    setStatusLine(line, T("menuTienda"), "ok");
    for (const button of [register, admin, unregister]) show(button, false);
    return;
  }
  const missingModern = modernMenuMissing(status);
  const otherCopy = opensOtherCopy(status);
  show(admin, !status.dev && (missingModern || !status.machine));

  let text;
  let kind;
  if (!status.registered) [text, kind] = [T("noActivado"), "bad"];
  else if (otherCopy) [text, kind] = [T("apuntaOtraCopia", { exe: status.exe }), "bad"];
  else if (missingModern) [text, kind] = [T("soloClasico"), "bad"];
  else if (status.win11 && status.modern) [text, kind] = [T("activadoW11yClasico"), "ok"];
  else if (status.win11 && !status.modern_available) [text, kind] = [T("soloClasicoSinMsix"), "ok"];
  else [text, kind] = [T("activadoGenerico"), "ok"];

  const repair = otherCopy || missingModern;
  show(register, !status.registered || repair);
  register.textContent = status.registered && repair ? T("reactivar") : T("activar");
  show(unregister, Boolean(status.registered));
  unregister.title = "";
  if (status.registered) {
    text += status.machine ? T("puestoPorInstalador") : T("soloTuCuenta");
    if (status.machine) unregister.title = T("quitarPideAdmin");
  }
  setStatusLine(line, text, kind);
}

// Turns the menu on from `button` (for every account when `elevated`); success answers the
// notice, a failure shows the error card.
async function registerMenu(button, elevated) {
  if (registering.menu) return false;
  const previous = button.textContent;
  button.textContent = T("activando");
  const answer = await runRegistration("menu", "context_menu_register", { elevated });
  button.textContent = previous;
  if (answer.ok) ctxNoticeDone();
  else showError(errorText(answer.error));
  return answer.ok;
}

async function ctxRegister(button, elevated) {
  if (registering.menu) return;
  await registerMenu(button, elevated);
  refreshCtxStatus();
}

async function ctxUnregister() {
  if (registering.menu) return;
  const answer = await runRegistration("menu", "context_menu_unregister", {});
  if (answer.ok) ctxNoticeDone();
  else showError(errorText(answer.error));
  refreshCtxStatus();
}

async function noticeRegister() {
  const button = $("btn-ctx-notice-on");
  if (registering.menu) return;
  await registerMenu(button, false);
  button.textContent = T("activar");
  if (isShown($("settings"))) refreshCtxStatus();
}

// ---- default app ----

async function refreshAssocStatus() {
  const read = ++assocStatusRead;
  const line = $("assoc-status");
  line.classList.remove("ok", "bad");
  const answer = await call("default_app_status");
  if (read !== assocStatusRead) return;
  const set = $("btn-assoc-set");
  const unset = $("btn-assoc-unset");
  if (!answer.ok) {
    setStatusLine(line, errorText(answer.error));
    return;
  }
  const status = answer.value && typeof answer.value === "object" ? answer.value : {};
  if (status.supported !== true || status.dev === true) {
    setStatusLine(line, T(status.supported !== true ? "soloWindows" : "noEnDesarrollo"));
    assocAvailable = false;
    syncRegistrationButtons();
    show(unset, false);
    return;
  }
  assocAvailable = true;
  syncRegistrationButtons();
  const chosen = Array.isArray(status.defaults) && status.defaults.length > 0;
  const choose = status.tienda || chosen;
  set.textContent = T(choose ? "elegirTipos" : "usarMorvek");
  set.title = T(choose ? "elegirTiposTitulo" : "usarMorvekTitulo");
  set.classList.toggle("primary", status.tienda || !chosen);
  if (status.tienda) {
    show(unset, false);
    setStatusLine(line, T("asocTienda"));
    return;
  }
  show(unset, Boolean(status.registered));
  unset.title = status.machine ? T("quitarPideAdminAsoc") : "";
  if (chosen) {
    const lista = status.defaults.map(String).join(", ");
    setStatusLine(line, T("dobleClicAbreCon", { lista, n: status.defaults.length, total: status.total }), "ok");
  } else if (status.machine) setStatusLine(line, T("yaEnAbrirConMaquina"));
  else if (status.registered) setStatusLine(line, T("yaEnAbrirCon"));
  else setStatusLine(line, T("seAbrenConOtro"));
}

async function assocSet() {
  if (registering.assoc) return;
  const answer = await runRegistration("assoc", "default_app_register", {});
  if (answer.ok) {
    // Newer than any read still on its way; the status is read again on focus.
    assocStatusRead++;
    setStatusLine($("assoc-status"), T("seAbrioConfiguracion"));
    return;
  }
  showError(errorText(answer.error));
  refreshAssocStatus();
}

async function assocUnset() {
  if (registering.assoc) return;
  const answer = await runRegistration("assoc", "default_app_unregister", {});
  if (!answer.ok) showError(errorText(answer.error));
  refreshAssocStatus();
}

// ---- settings and about ----

// { ok, value } with the about record, asked until one answer came.
async function loadAboutInfo() {
  if (aboutInfo) return { ok: true, value: aboutInfo };
  const answer = await call("about_info");
  if (answer.ok && answer.value && typeof answer.value === "object") aboutInfo = answer.value;
  else if (answer.ok) return { ok: false, error: "E_INTERNO" };
  return answer;
}

const versionText = (info) => T("version", { v: info.version, arch: info.arch });

async function fillSettingsVersion() {
  const info = await loadAboutInfo();
  if (info.ok) $("settings-version").textContent = versionText(info.value);
}

function openSettings() {
  $("pref-autoclose").checked = loadPrefs().autoClose === true;
  for (const id of ["ctx-status", "assoc-status"]) setStatusLine($(id), T("comprobando"));
  show($("about"), false);
  show($("settings"), true);
  fillSettingsVersion();
  refreshCtxStatus();
  refreshAssocStatus();
}

function toggleSettings() {
  if (isShown($("settings"))) show($("settings"), false);
  else openSettings();
}

async function openAbout() {
  const info = await loadAboutInfo();
  if (!info.ok) {
    showError(errorText(info.error));
    return;
  }
  const about = info.value;
  const list = (value) => (Array.isArray(value) ? value.map(String).join(" · ") : "");
  $("settings-version").textContent = versionText(about);
  $("about-version").textContent = versionText(about);
  $("about-creates").textContent = list(about.creates);
  $("about-reads").textContent = list(about.reads);
  $("about-copy").textContent = String(about.copyright ?? "");
  const website = String(about.website ?? "");
  $("btn-about-site").textContent = website.slice(website.lastIndexOf("//") + 2);
  show($("btn-about-notices"), about.notices !== null && about.notices !== undefined);
  show($("btn-about-donate"), typeof about.donate === "string" && about.donate !== "");
  show($("settings"), false);
  show($("about"), true);
}

// Opens one of the about record's own addresses with the system.
async function openAboutAddress(member) {
  if (!aboutInfo || typeof aboutInfo[member] !== "string" || aboutInfo[member] === "") return;
  try {
    await shell.openUrl(aboutInfo[member]);
  } catch (error) {
    showError(errorText(error));
  }
}

async function openNotices() {
  const answer = await call("open_notices");
  if (!answer.ok) showError(errorText(answer.error));
}

// ---- language ----

// Redraws what the page computed itself in the new language.
function redibujarIdioma() {
  updateOptionsSummary();
  applyFormat();
  if (mode !== null) redibujarCabeceraSeleccion();
  fillSettingsVersion();
  if (isShown($("settings"))) {
    refreshCtxStatus();
    refreshAssocStatus();
  }
}

function changeLanguage() {
  const choice = $("pref-idioma").value;
  savePrefs({ idioma: choice });
  Idioma.aplicar(Idioma.calcular(choice));
  redibujarIdioma();
}

function bindSettings() {
  const on = (id, event, handler) => $(id).addEventListener(event, handler);
  on("btn-settings", "click", toggleSettings);
  on("btn-settings-close", "click", () => show($("settings"), false));
  on("btn-ctx-register", "click", (event) => ctxRegister(event.currentTarget, false));
  on("btn-ctx-register-admin", "click", (event) => ctxRegister(event.currentTarget, true));
  on("btn-ctx-unregister", "click", ctxUnregister);
  on("btn-ctx-notice-on", "click", noticeRegister);
  on("btn-ctx-notice-off", "click", ctxNoticeDone);
  on("btn-assoc-set", "click", assocSet);
  on("btn-assoc-unset", "click", assocUnset);
  on("pref-autoclose", "change", () => savePrefs({ autoClose: $("pref-autoclose").checked }));
  on("pref-idioma", "change", changeLanguage);
  on("btn-about", "click", openAbout);
  on("btn-about-close", "click", () => show($("about"), false));
  on("btn-about-site", "click", () => openAboutAddress("website"));
  on("btn-about-donate", "click", () => openAboutAddress("donate"));
  on("btn-about-notices", "click", openNotices);
  // Back from Windows Settings: the default-app choice may have changed.
  window.addEventListener("focus", () => {
    if (isShown($("settings"))) refreshAssocStatus();
  });
  const stored = loadPrefs().idioma;
  $("pref-idioma").value = ["auto", "es", "en"].includes(stored) ? stored : "auto";
}

bindSettings();
