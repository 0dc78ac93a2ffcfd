// The bridge script the shell injects into our pages, and the body that hands it one event.
#include "shell/shell_impl.hpp"

namespace quon_app_lib::shell {

// The page's half of the event protocol. A listener is stored under the id the shell resolves;
// unlisten removes it locally first, and that removal is what stops delivery. Deliver walks a
// snapshot of the listeners, so handlers may add or remove some meanwhile, and catches each
// handler's error so that the rest still run. In a drag region, one left press starts a window
// drag and the second of a double click toggles maximise, but presses on controls are left alone.
// The first check makes a repeated injection harmless.
const std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUON__')) return;
  const handler = window.webkit.messageHandlers.quon;
  const listeners = new Map();
  const invoke = (name, args) => {
    let sent;
    try {
      sent = handler.postMessage({ name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(e instanceof Error ? e.message : String(e));
    }
    return sent.catch((e) => Promise.reject(e instanceof Error ? e.message : e));
  };
  const unlisten = (event, id) => {
    listeners.delete(id);
    return invoke('plugin:event|unlisten', { event, eventId: id });
  };
  const listen = (event, handlerFn) =>
    invoke('plugin:event|listen', { event }).then((id) => {
      listeners.set(id, { event, handler: handlerFn });
      return () => unlisten(event, id);
    });
  const deliver = (event, payloadText) => {
    const payload = JSON.parse(payloadText);
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
  document.addEventListener('mousedown', (e) => {
    const target = e.target;
    if (e.button !== 0 || !(target instanceof Element)) return;
    if (!target.closest('[data-quon-drag-region]')) return;
    if (target.closest('button, input, select, textarea, a, [role=slider], [role=switch]')) return;
    if (e.detail === 1) invoke('plugin:window|start_dragging', {}).catch(() => {});
    else if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize', {}).catch(() => {});
  }, true);
  Object.defineProperty(window, '__QUON__', {
    value: Object.freeze({ invoke, listen, unlisten, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";

// Expects name and payload as variables supplied by the caller, with payload as JSON text because
// __deliver parses it. A page without the bridge ignores the event.
const std::string_view kDeliverBody = "const b = window.__QUON__; if (b !== undefined) b.__deliver(name, payload);";

}  // namespace quon_app_lib::shell
