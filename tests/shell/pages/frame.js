// In a frame: the init scripts ran here too, before this script.
window.__QRB__.invoke('report', {
  name: 'frame',
  value: { lang: globalThis.QRB_UI_LANG, bridge: typeof window.__QRB__.invoke },
});
