// The program's page bridge as every page module reaches it: a command and the promise of
// its answer, an event and its handler. frame.js publishes the bridge of this page (in the
// setup layer, the settings page's, lent to it); it is read at each call.
const connection = () => globalThis.qrbBridge;

// The command's JSON answer, or a rejection with the program's one plain error text.
export const invoke = (command, args = {}) => {
  const bridge = connection();
  return bridge ? bridge.invoke(command, args) : Promise.reject('no connection to the program');
};

// Follows an event from the program. A page that cannot follow it goes on without it: the
// promise gives the function that stops following, or null.
export const listen = (event, handler) => {
  const bridge = connection();
  return bridge ? bridge.listen(event, handler).catch(() => null) : Promise.resolve(null);
};
