// The page inside the real window, read through WebKitGTK's remote inspector: the web view
// serves it on the loopback address that the environment variable
// WEBKIT_INSPECTOR_HTTP_SERVER names when the program starts (a facility of the engine; the
// program itself adds nothing for it). The window tests read the page's state and layout
// through it and drive the window with real input.
"use strict";

const http = require("node:http");
const net = require("node:net");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A loopback port that was free a moment ago.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (response) => {
      let body = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => (body += chunk));
      response.on("end", () => resolve(body));
    }).on("error", reject);
  });
}

// Connects to the window's page once the inspector lists it. `evaluate(expression)` answers
// the value of a synchronous expression, carried as JSON; `settled(expression)` the value a
// promise settles with, which the page sends the moment it settles, whatever the test is doing
// then; `waitFor(expression, what)` polls until the expression is truthy and answers its value.
async function inspectPage(port, pageAddress = "morvek://app/index.html", timeout = 60000) {
  if (typeof WebSocket !== "function") {
    throw new Error("WebSocket is missing: run node with --experimental-websocket");
  }
  const deadline = Date.now() + timeout;
  let socketPath = null;
  while (!socketPath) {
    if (Date.now() > deadline) throw new Error("the window's page was never listed by the inspector");
    // The web view is listed from its first, empty document on: wait for the page itself.
    const list = await get(`http://127.0.0.1:${port}/`).catch(() => "");
    const found = list.includes(`>${pageAddress}`) && list.match(/\/socket\/\d+\/\d+\/WebPage/);
    if (found) socketPath = found[0];
    else await sleep(200);
  }

  const socket = new WebSocket(`ws://127.0.0.1:${port}${socketPath}`);
  const waiting = new Map();
  let nextId = 1;
  let targetId = null;
  const target = new Promise((resolve, reject) => {
    socket.onerror = () => reject(new Error("the inspector connection failed"));
    socket.onmessage = (event) => {
      const message = JSON.parse(String(event.data));
      const info = message.params && message.params.targetInfo;
      if (message.method === "Target.targetCreated" && info.type === "page" && !info.isProvisional) {
        targetId = info.targetId;
        resolve();
      } else if (message.method === "Target.didCommitProvisionalTarget") {
        // A navigation moved the page to another process.
        targetId = message.params.newTargetId;
      } else if (message.method === "Target.dispatchMessageFromTarget") {
        const inner = JSON.parse(message.params.message);
        const answer = waiting.get(inner.id);
        if (answer) {
          waiting.delete(inner.id);
          answer(inner);
        }
      }
    };
    socket.onclose = () => {
      for (const answer of waiting.values()) answer({ error: { message: "the inspector connection closed" } });
      waiting.clear();
      reject(new Error("the inspector connection closed"));
    };
  });
  await target;

  // Sends `method` with `params` to the page and answers its result.
  async function send(method, params) {
    // A closed connection drops what is sent without a word: no answer would ever come.
    if (socket.readyState !== WebSocket.OPEN) throw new Error("the inspector connection closed");
    const id = nextId++;
    const reply = new Promise((resolve) => waiting.set(id, resolve));
    socket.send(JSON.stringify({
      id, method: "Target.sendMessageToTarget", params: { targetId, message: JSON.stringify({ id, method, params }) },
    }));
    const answer = await reply;
    if (answer.error) throw new Error(answer.error.message);
    return answer.result;
  }

  // The JSON text a page expression gave, parsed.
  function valueOf({ result, wasThrown }, expression) {
    if (wasThrown) throw new Error(`the page threw on ${expression}: ${result.description}`);
    return result.value === undefined ? undefined : JSON.parse(result.value);
  }

  async function evaluate(expression) {
    const params = { expression: `JSON.stringify((() => (${expression}))())`, returnByValue: true };
    return valueOf(await send("Runtime.evaluate", params), expression);
  }

  async function settled(expression) {
    const started = await send("Runtime.evaluate", { expression: `(async () => JSON.stringify(await (${expression})))()` });
    if (started.wasThrown) return valueOf(started, expression);
    return valueOf(await send("Runtime.awaitPromise", { promiseObjectId: started.result.objectId, returnByValue: true }), expression);
  }

  async function waitFor(expression, what, limit = 60000) {
    const end = Date.now() + limit;
    for (;;) {
      const value = await evaluate(expression);
      if (value) return value;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await sleep(100);
    }
  }

  return { evaluate, settled, waitFor, close: () => socket.close() };
}

module.exports = { freePort, inspectPage };
