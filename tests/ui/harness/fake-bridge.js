// The program's page bridge as the tests' pages see it: the same global `__QRB__` with
// invoke, listen and the window's operations, and `__qrbDispatch` for events, answering
// commands from a table and recording every message and listener. Installed at document
// start in every frame, as the shell injects its own; `__qrbFake` lets the test steer it.
module.exports = function installFakeBridge(table) {
  if (Object.prototype.hasOwnProperty.call(window, '__QRB__')) return;
  const answers = new Map(Object.entries(table || {}));
  const record = { messages: [], listeners: [], violations: [] };
  const held = [];
  const handlers = new Map();

  document.addEventListener('securitypolicyviolation', (event) => {
    record.violations.push({ directive: event.violatedDirective, blocked: event.blockedURI });
  });

  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const plain = (error) => String(error && error.message !== undefined ? error.message : error);

  const answerCommand = (command) => {
    const spec = answers.get(command);
    if (!spec) return Promise.reject(`unknown command: ${command}`);
    if (spec.hold) return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
    if ('error' in spec) return Promise.reject(String(spec.error));
    return Promise.resolve(copy(spec.value));
  };

  // Every message goes through JSON both ways, as over the real channel.
  const send = (message) => {
    let text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(plain(error));
    }
    record.messages.push(JSON.parse(text));
    if (message.kind === 'invoke') return answerCommand(message.command);
    return Promise.resolve(null);
  };

  const listen = (event, handler) => {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    return send({ kind: 'listen', event: name }).then(() => {
      const entry = { event: name, active: true };
      record.listeners.push(entry);
      if (!handlers.has(name)) handlers.set(name, new Map());
      handlers.get(name).set(entry, handler);
      return () => {
        entry.active = false;
        handlers.get(name).delete(entry);
      };
    });
  };

  const dispatch = (event, payload) => {
    for (const handler of Array.from((handlers.get(event) || new Map()).values())) {
      try {
        handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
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
  Object.defineProperty(window, '__qrbFake', {
    value: {
      record,
      answer: (command, spec) => answers.set(command, spec),
      // Settles the oldest held call of `command`.
      release: (command, spec) => {
        const index = held.findIndex((call) => call.command === command);
        if (index < 0) return false;
        const [call] = held.splice(index, 1);
        if ('error' in spec) call.reject(String(spec.error));
        else call.resolve(copy(spec.value));
        return true;
      },
    },
  });
};
