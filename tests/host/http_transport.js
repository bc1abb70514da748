// The test host's transport: command calls and shell operations are HTTP requests under
// the page's own base address; events arrive as server-sent events.
(() => {
  "use strict";
  const base = new URL(".", window.location.href).href;
  const post = (path, body) =>
    fetch(base + path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    }).then((response) => response.json());
  window.__morvekTransport = {
    call: (op, payload) =>
      op === "invoke"
        ? post("invoke/" + encodeURIComponent(payload.command), payload.args)
        : post("shell/" + op, payload),
    onEvents: (deliver) =>
      new Promise((resolve) => {
        const source = new EventSource(base + "events");
        for (const name of ["progress", "cli", "drag-drop"]) {
          source.addEventListener(name, (event) => deliver(name, JSON.parse(event.data)));
        }
        source.addEventListener("open", () => resolve(), { once: true });
      }),
  };
})();
