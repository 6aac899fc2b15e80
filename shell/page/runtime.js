// Injected into the main frame at document start. The one global it leaves
// is window.__SHELL__ (and the event entry point the shell calls); the key
// that lets the shell accept our messages stays inside this closure.
(() => {
  "use strict";
  const KEY = "__SHELL_KEY__";
  // null: no start-up trace; "": the first frame after load; otherwise the
  // selector of the view whose first painted frame counts.
  const TRACE = __SHELL_TRACE__;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell;
  if (!handler || window.__SHELL__) return;
  const post = handler.postMessage.bind(handler);

  function invoke(cmd, args) {
    if (typeof cmd !== "string") return Promise.reject("command name must be a string");
    const message = { key: KEY, cmd, args: args === undefined ? {} : args };
    let sent;
    try {
      sent = post(message);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return Promise.resolve(sent).then((text) => {
      let reply = null;
      try {
        reply = JSON.parse(text);
      } catch (_) {
        throw "no answer from the shell";
      }
      if (reply && Object.prototype.hasOwnProperty.call(reply, "ok")) return reply.ok;
      throw reply && typeof reply.err === "string" ? reply.err : "no answer from the shell";
    });
  }

  const handlers = new Map(); // id -> { event, fn }
  let nextId = 1;

  function listen(event, fn) {
    if (typeof fn !== "function") return Promise.reject("listener must be a function");
    const id = nextId++;
    handlers.set(id, { event, fn });
    return invoke("plugin:event|listen", { event, handler: id }).then(
      () => () => {
        if (!handlers.delete(id)) return Promise.resolve();
        return invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
      },
      (error) => {
        handlers.delete(id);
        throw error;
      },
    );
  }

  function deliver(event, payloadText) {
    let payload = null;
    try {
      payload = JSON.parse(payloadText);
    } catch (_) {
      return;
    }
    for (const [id, h] of Array.from(handlers)) {
      if (h.event !== event || !handlers.has(id)) continue;
      try {
        h.fn(payload);
      } catch (e) {
        console.error("[shell] listener of " + event + " failed:", e);
      }
    }
  }

  // WebKit keeps the page's console to itself; its warnings and errors are
  // the page's log, so each also goes to the program's standard error.
  function consoleText(args) {
    return args
      .map((a) => {
        if (typeof a === "string") return a;
        if (a instanceof Error) return a.message ? a.name + ": " + a.message : a.name;
        try {
          const json = JSON.stringify(a);
          return json === undefined ? String(a) : json;
        } catch (_) {
          return String(a);
        }
      })
      .join(" ");
  }
  for (const level of ["warn", "error"]) {
    const original = console[level];
    console[level] = function (...args) {
      original.apply(console, args);
      try {
        post({ key: KEY, cmd: "__console", args: { level, text: consoleText(args) } });
      } catch (_) {
        // The page's own console still has it.
      }
    };
  }

  // Links that should leave the app go to the desktop's browser.
  const EXTERNAL = /^(https?|mailto|tel):/i;
  document.addEventListener(
    "click",
    (e) => {
      if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
      const target = e.target instanceof Element ? e.target.closest("a[href]") : null;
      if (!target) return;
      const href = target.href;
      if (!EXTERNAL.test(href)) return;
      if (target.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
      e.preventDefault();
      invoke("plugin:opener|open_url", { url: href }).catch((error) =>
        console.error("[shell] could not open " + href + ":", error),
      );
    },
    true,
  );

  // The first animation frame callback runs before the frame that holds what
  // is now in the document is painted, the second after it.
  function traceFirstFrame() {
    const report = () =>
      requestAnimationFrame(() => requestAnimationFrame(() => invoke("__first_frame").catch(() => {})));
    if (TRACE === "") {
      window.addEventListener("load", report);
      return;
    }
    const shown = () => document.querySelector(TRACE) !== null;
    try {
      if (shown()) return report();
    } catch (_) {
      console.error("[shell] start-up trace: not a selector: " + TRACE);
      return;
    }
    const watch = new MutationObserver(() => {
      if (!shown()) return;
      watch.disconnect();
      report();
    });
    watch.observe(document, { childList: true, subtree: true, attributes: true });
  }
  if (TRACE !== null) traceFirstFrame();

  const api = Object.freeze({ invoke, listen });
  Object.defineProperty(window, "__SHELL__", { value: api, writable: false, configurable: false });
  Object.defineProperty(window, "__SHELL_EVENT__", { value: deliver, writable: false, configurable: false });
})();
