// The settings window until its full pages arrive: the product name and the page the
// program asked for, following the fragment and the "navigate" event.
const bridge = globalThis.qrbBridge;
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

globalThis.qrbI18n.apply();
render();
window.addEventListener('hashchange', render);
if (bridge) {
  bridge.listen('navigate', (page) => {
    location.hash = String(page);
  }).catch(() => {});
}
globalThis.qrbReveal();
