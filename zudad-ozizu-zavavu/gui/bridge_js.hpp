#pragma once
// The page side of the bridge. Two scripts run before any page script, on pages of our own
// scheme only:
// - in the page's world, `window.__MIREL_IPC__` (invoke / listen / unlisten / __dispatch); it
//   passes calls and answers as DOM events on `document`;
// - in an isolated script world that page scripts cannot reach, the relay that owns the native
//   message handler and forwards a call only while the frame's own location is on our scheme.
// A page of another origin (an http:// frame, or a page navigated away) never sees the handler.
#include <string_view>

namespace zudad::gui {

inline constexpr std::string_view kBridgeWorld = "mirel-bridge";
inline constexpr std::string_view kBridgeHandler = "mirel_ipc";

inline constexpr std::string_view kPageBridgeJs = R"JS((() => {
  if (window.__MIREL_IPC__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  document.addEventListener('__mirel_ipc_reply', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(String(m.error));
  });
  const ipc = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        let detail;
        try {
          detail = JSON.stringify({ id: nextCall, cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (err) {
          reject('invalid args for command `' + String(cmd) + '`: ' + String(err));
          return;
        }
        pending.set(nextCall++, { resolve, reject });
        document.dispatchEvent(new CustomEvent('__mirel_ipc_call', { detail }));
      });
    },
    listen(event, handler) {
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return id;
    },
    unlisten(event, id) {
      const m = listeners.get(event);
      if (m) m.delete(id);
    },
    __dispatch(event, payload) {
      const m = listeners.get(event);
      if (!m) return;
      for (const handler of Array.from(m.values())) {
        try { handler({ event, payload }); } catch (err) { console.error('[IPC] listener failed:', err); }
      }
    },
  };
  Object.defineProperty(window, '__MIREL_IPC__', { value: Object.freeze(ipc), writable: false, configurable: false });
})();)JS";

inline constexpr std::string_view kRelayJs = R"JS((() => {
  if (window.location.protocol !== 'mirel:') return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirel_ipc;
  if (!handler) return;
  const reply = (r) => document.dispatchEvent(new CustomEvent('__mirel_ipc_reply', { detail: JSON.stringify(r) }));
  document.addEventListener('__mirel_ipc_call', (e) => {
    if (typeof e.detail !== 'string' || window.location.protocol !== 'mirel:') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    handler.postMessage(JSON.stringify({ cmd: m.cmd, args: m.args })).then(
      (text) => {
        let value = null;
        try { value = JSON.parse(text); } catch (_) {}
        reply({ id: m.id, ok: true, value });
      },
      (err) => reply({ id: m.id, ok: false, error: err && err.message !== undefined ? err.message : String(err) }));
  });
})();)JS";

}  // namespace zudad::gui
