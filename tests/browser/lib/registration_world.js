// A place for the registration commands to work in: a copy of the built Morvek in a program
// folder of its own, a registry store folder (hives written here when a case needs
// Windows 11 or the user's chosen types), the fake PowerShell's folder, and test hosts
// that stand for that program.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const { openPage, scratch, startHost } = require("./harness");

const MORVEK = process.env.MORVEK_PROGRAM;
const FAKE_POWERSHELL = process.env.MORVEK_FAKE_POWERSHELL;

// The page's text tables, to name expected texts by key.
const TEXTOS = (() => {
  const source = fs.readFileSync(path.join(__dirname, "../../../src/idiomas.js"), "utf8");
  return vm.runInNewContext(source + "\n;TEXTOS", { window: {}, document: {}, navigator: {} });
})();
const fill = (text, values = {}) =>
  Object.entries(values).reduce((t, [name, value]) => t.split("{" + name + "}").join(String(value)), text);
const es = (key, values) => fill(TEXTOS.es[key], values);
const en = (key, values) => fill(TEXTOS.en[key], values);

// ---- hives ----

function escapeName(name) {
  let out = "";
  for (const byte of Buffer.from(name, "utf8")) {
    out += byte <= 0x20 || byte >= 0x7f || byte === 0x25 ? "%" + byte.toString(16).padStart(2, "0") : String.fromCharCode(byte);
  }
  return out;
}

// A hive file's text: `keys` maps a key path ("A\\B\\C") to its string values.
function hiveText(keys) {
  const root = { children: new Map(), values: {} };
  for (const [keyPath, values] of Object.entries(keys)) {
    let node = root;
    for (const part of keyPath.split("\\")) {
      if (!node.children.has(part)) node.children.set(part, { children: new Map(), values: {} });
      node = node.children.get(part);
    }
    Object.assign(node.values, values);
  }
  let out = "morvek-hive 1\n";
  const write = (children, depth) => {
    for (const [name, node] of children) {
      out += "k " + depth + " " + escapeName(name) + "\n";
      for (const [valueName, text] of Object.entries(node.values)) {
        const data = Buffer.concat([Buffer.from(text, "utf16le"), Buffer.alloc(2)]);
        out += "v " + escapeName(valueName) + " 1 " + data.toString("hex") + "\n";
      }
      write(node.children, depth + 1);
    }
  };
  write(root.children, 1);
  return out;
}

// ---- worlds ----

// Options: folder (of the program, under the world's scratch folder), win11 (the store
// says build 22631), msix (the menu package file beside the program), choices (extensions
// whose user choice names our file type).
function makeWorld({ folder = "Mis Programas", win11 = false, msix = false, choices = [] } = {}) {
  assert.ok(MORVEK && FAKE_POWERSHELL, "MORVEK_PROGRAM and MORVEK_FAKE_POWERSHELL name the programs");
  const root = scratch("morvek-registro-");
  const world = { root, registry: path.join(root, "registry"), ps: path.join(root, "ps") };
  fs.mkdirSync(world.registry);
  fs.mkdirSync(world.ps);
  world.exe = copyProgram(world, folder);
  if (win11) {
    fs.writeFileSync(path.join(world.registry, "HKLM.hive"), hiveText({
      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": { CurrentBuildNumber: "22631" },
    }));
  }
  if (choices.length > 0) {
    const keys = {};
    for (const ext of choices) {
      keys["Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\" + ext + "\\UserChoice"] = { ProgId: "Morvek.Archivo" };
    }
    fs.writeFileSync(path.join(world.registry, "HKCU.hive"), hiveText(keys));
  }
  if (msix) addMenuPackage(world.exe);
  return world;
}

// A copy of the built program in `folder` under the world; answers its path.
function copyProgram(world, folder) {
  const dir = path.join(world.root, folder);
  fs.mkdirSync(dir, { recursive: true });
  const exe = path.join(dir, "Morvek");
  fs.copyFileSync(MORVEK, exe);
  fs.chmodSync(exe, 0o755);
  return exe;
}

const addMenuPackage = (exe) => fs.writeFileSync(path.join(path.dirname(exe), "Morvek.msix"), "paquete");

// A test host standing for `program` (the world's copy unless given) over the world's
// store (none when `store` is false); `env` adds or removes variables.
function worldHost(world, { program = world.exe, store = true, env = {} } = {}) {
  return startHost({
    args: ["--program", program],
    env: {
      MORVEK_PLATFORM_DIR: store ? world.registry : undefined,
      MORVEK_POWERSHELL: FAKE_POWERSHELL,
      FAKE_PS_DIR: world.ps,
      LANG: "es_ES.UTF-8",
      LC_ALL: undefined,
      LC_MESSAGES: undefined,
      MORVEK_ELEVATED: undefined,
      MORVEK_PACKAGE_FAMILY: undefined,
      ...env,
    },
  });
}

// A command through the host, as the page would send it; fails the test unless it succeeded.
async function invoke(host, command, args = {}) {
  const answer = await host.post("invoke/" + command, args);
  assert.equal(answer.ok, true, command + ": " + JSON.stringify(answer));
  return answer.value;
}

// A page on `host` for `body`, which must leave no fault behind.
async function onPage(host, options, body) {
  const session = await openPage(host, options);
  try {
    await body(session.page, session);
    assert.deepEqual(await session.allFaults(), []);
  } finally {
    await session.close();
  }
}

module.exports = { addMenuPackage, copyProgram, en, es, invoke, makeWorld, onPage, worldHost };
