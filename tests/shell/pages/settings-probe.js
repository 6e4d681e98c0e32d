// Stands in for the settings page: reports the address and language it was opened with,
// then every "navigate" it receives.
const bridge = window.__QRB__;
const report = (name, value) => bridge.invoke('report', { name, value });
report('opened', { hash: location.hash, lang: globalThis.QRB_UI_LANG ?? null });
bridge.listen('navigate', (page) => report('navigate', page)).then(() => report('listening', true));
