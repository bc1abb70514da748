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
  // Calls the page has sent and answers it has been handed so far, by command (by
  // operation for the other shell calls): a test can tell that a call went out, and that a
  // held answer has been taken, since the page's own handling of it runs before any later
  // task.
  const sent = {};
  const answered = {};
  const counted = (name, reply) => {
    sent[name] = (sent[name] || 0) + 1;
    return reply.then((value) => {
      answered[name] = (answered[name] || 0) + 1;
      return value;
    });
  };
  window.__morvekTransport = {
    sent,
    answered,
    call: (op, payload) =>
      op === "invoke"
        ? counted(payload.command, post("invoke/" + encodeURIComponent(payload.command), payload.args))
        : counted(op, post("shell/" + op, payload)),
    onEvents: (deliver) =>
      new Promise((resolve) => {
        const source = new EventSource(base + "events");
        for (const name of ["progress", "cli", "cli-plain", "drag-drop"]) {
          source.addEventListener(name, (event) => deliver(name, JSON.parse(event.data)));
        }
        source.addEventListener("open", () => resolve(), { once: true });
      }),
  };
})();
