#pragma once
// The page side of the bridge, injected at document start into every frame of our
// views: the global `__QRB__` with invoke, listen and the current window's operations.
// Every native answer is an envelope {ok, value} / {ok: false, error}; a failure
// reaches the page as the one plain error text.

namespace qb::shell::detail {

inline constexpr const char* kBridgeHandler = "qrb";
inline constexpr const char* kDispatchFunction = "__qrbDispatch";

inline constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QRB__')) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qrb;
  if (!channel) return;
  const plain = (error) => String(error && error.message !== undefined ? error.message : error);
  const send = (message) => {
    let text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(plain(error));
    }
    return channel.postMessage(text).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw String(answer.error);
    }, (error) => { throw plain(error); });
  };
  const handlers = new Map();
  const dispatch = (event, payload) => {
    const set = handlers.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try {
        handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };
  const listen = (event, handler) => {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    return send({ kind: 'listen', event: name }).then(() => {
      const entry = (payload) => handler(payload);
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(entry);
      return () => {
        const set = handlers.get(name);
        if (set) set.delete(entry);
      };
    });
  };
  const bridge = Object.freeze({
    invoke: (command, args) => send({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args }),
    listen,
    window: Object.freeze({
      close: () => send({ kind: 'close' }),
      startDragging: () => send({ kind: 'start-dragging' }),
    }),
  });
  Object.defineProperty(window, '__QRB__', { value: bridge });
  Object.defineProperty(window, '__qrbDispatch', { value: dispatch });
})();
)JS";

}  // namespace qb::shell::detail
