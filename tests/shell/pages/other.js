// A window that is not the settings window: commands yes, the shell's own operations no.
const bridge = window.__QRB__;
const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
const run = async () => {
  const listen = await settle(bridge.listen('ping', () => {}));
  const close = await settle(bridge.window.close());
  const echo = await settle(bridge.invoke('echo', { value: 'other' }));
  await bridge.invoke('report', { name: 'other', value: { listen, close, echo } });
};
run();
