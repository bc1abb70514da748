// window.morvekShell: the page's only way to native code. It sits on a transport that the
// window or the test host injects just before it (window.__morvekTransport).
(() => {
  "use strict";
  const transport = window.__morvekTransport;
  const listeners = new Map();

  const deliver = (event, payload) => {
    for (const callback of [...(listeners.get(event) || [])]) {
      try {
        callback({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };
  const subscribed = Promise.resolve(transport.onEvents(deliver));

  // Resolves with the result, or rejects with the error text itself.
  const call = (op, payload) =>
    transport.call(op, payload).then((reply) => {
      if (reply && reply.ok) return reply.value === undefined ? null : reply.value;
      throw reply && typeof reply.error === "string" ? reply.error : "sin respuesta";
    });

  const listen = (event, callback) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
    return subscribed.then(() => () => listeners.get(event).delete(callback));
  };

  window.morvekShell = Object.freeze({
    invoke: (command, args) => call("invoke", { command, args: args || {} }),
    listen,
    openDialog: (options) => call("dialog.open", options || {}),
    saveDialog: (options) => call("dialog.save", options || {}),
    confirm: (message, options) => call("dialog.confirm", { ...(options || {}), message }),
    openUrl: (url) => call("opener.url", { url }),
    revealItem: (path) => call("opener.reveal", { path }),
    onDragDrop: (callback) => listen("drag-drop", callback),
    closeWindow: (options) => call("window.close", options || {}),
    focusWindow: () => call("window.focus", {}),
    unminimizeWindow: () => call("window.unminimize", {}),
  });
})();
