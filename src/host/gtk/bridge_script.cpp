/*
 * Holds the page's half of the bridge as one JavaScript text and fills in a window's token. In the
 * page, invoke and host both go through post, which adds the token, sends the message as a JSON
 * string and turns the answering envelope into a resolved or rejected promise. Events come the
 * other way: the host evaluates a call to __deliver, which runs the handlers that listen stored
 * and returns whether one matched. A handler is stored only once the answer to event:listen is
 * back, so for a moment the host may count a listener the page does not have yet.
 */
#include "host/gtk/bridge_script.hpp"

namespace host::gtk {

namespace {

// Answers arrive as one JSON envelope so that a rejection is the plain error string, exactly
// as the command produced it. Event handlers live here; the host only delivers an event to a
// page whose window was granted the subscription.
constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  if (window.__SCRIVLET__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.scrivlet;
  const token = '@TOKEN@';

  const post = (message) => {
    if (!channel) return Promise.reject('host bridge unavailable');
    let text;
    try {
      text = JSON.stringify(Object.assign({ token }, message));
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(text).then((reply) => {
      const envelope = JSON.parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    });
  };

  const invoke = (cmd, args) => {
    const message = { kind: 'invoke', cmd: String(cmd) };
    if (args instanceof ArrayBuffer) args = new Uint8Array(args);
    if (ArrayBuffer.isView(args)) {
      message.bytes = Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      message.args = args === undefined ? {} : args;
    }
    return post(message);
  };

  const host = (op, args) => post({ kind: 'host', op, args: args === undefined ? {} : args });

  const handlers = new Map();  // subscription id -> { event, handler }

  const listen = (event, handler) => {
    const name = String(event);
    return host('event:listen', { event: name }).then((id) => {
      handlers.set(id, { event: name, handler });
      return () => host('event:unlisten', { event: name, id }).then(() => { handlers.delete(id); });
    });
  };

  const emit = (event, payload) => host('event:emit', { event: String(event), payload: payload === undefined ? null : payload });

  // Tells the host whether a handler took the event: a page that has just subscribed (or is
  // going) may have none yet, and the host then acts on events it cannot afford to lose.
  const deliver = (event, payload) => {
    let taken = false;
    for (const [id, entry] of handlers) {
      if (entry.event !== event) continue;
      taken = true;
      try {
        entry.handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
    return taken;
  };

  // A left press on an element marked data-drag-region itself (not a child) drags the window;
  // a double press toggles maximisation.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    host(e.detail === 2 ? 'window:internal_toggle_maximize' : 'window:start_dragging').catch(() => {});
  }, true);

  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey && e.shiftKey && !e.altKey && (e.key === 'I' || e.key === 'i')) {
      host('webview:internal_toggle_devtools').catch(() => {});
    }
  }, true);

  const frozen = (o) => Object.freeze(o);
  Object.defineProperty(window, '__SCRIVLET__', {
    value: frozen({
      core: frozen({ invoke }),
      event: frozen({ listen, emit, __deliver: deliver }),
      host: frozen({ call: host }),
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

// Stands once in the script, between single quotes, so the token becomes a JavaScript string
// literal. The mark here and the one in the script must stay identical.
constexpr std::string_view kTokenMark = "@TOKEN@";

}  // namespace

// The token goes in unescaped, so it must hold no quote, backslash or line break; a hex token
// meets that.
std::string bridge_script(std::string_view token) {
  std::string script(kBridgeScript);
  // Only the first mark is replaced. If the script lost its mark, find would return npos and
  // replace would throw std::out_of_range.
  script.replace(script.find(kTokenMark), kTokenMark.size(), token);
  return script;
}

}  // namespace host::gtk
