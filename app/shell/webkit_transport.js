// The window's transport: calls go to the native message handler, which answers each with
// a JSON reply; events arrive through window.__morvekEvent, called by native code.
(() => {
  "use strict";
  const handler = window.webkit.messageHandlers.morvek;
  window.__morvekTransport = {
    call: (op, payload) =>
      handler.postMessage(JSON.stringify({ op, payload })).then((reply) => JSON.parse(reply)),
    onEvents: (deliver) => {
      window.__morvekEvent = deliver;
    },
  };
})();
