// The settings window until its full pages arrive: the product name and the page the
// program asked for, following the fragment and the "navigate" event.
const bridge = window.__QRB__;
const pageName = document.getElementById('page-name');

const currentPage = () => {
  try {
    return decodeURIComponent(location.hash.slice(1));
  } catch {
    return location.hash.slice(1);
  }
};

const render = () => {
  pageName.textContent = currentPage() || 'account';
};

if (typeof globalThis.QRB_UI_LANG === 'string') document.documentElement.lang = globalThis.QRB_UI_LANG;
render();
window.addEventListener('hashchange', render);

if (bridge) {
  bridge.listen('navigate', (page) => {
    location.hash = String(page);
  }).catch(() => {});
  document.getElementById('win-close').addEventListener('click', () => {
    bridge.window.close().catch(() => {});
  });
  document.getElementById('bar').addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.target.closest('button')) return;
    bridge.window.startDragging().catch(() => {});
  });
}
