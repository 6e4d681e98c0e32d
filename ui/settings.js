// The settings window: a side menu and one page at a time, chosen by the address fragment,
// with the first-run setup shown as a layer over it. The pages draw the stored settings and
// write each change at once.
import { loadAccount, mountAccountPage } from './settings-account.js';
import { mountFeedbackPage } from './settings-feedback.js';
import { mountGeneralPage } from './settings-general.js';
import { drawIcons } from './settings-icons.js';
import { mountLanguagePage } from './settings-language.js';
import { loadMic, mountMicrophonePage, onLeaveMicPage, wantMicCheck } from './settings-microphone.js';
import { exitCapture, mountShortcutsPage, showPortalShortcutNote } from './settings-shortcuts.js';
import { mountStartupPage } from './settings-startup.js';
import { loadSettings } from './settings-store.js';
import { invoke, listen } from './shared/bridge.js';
import { apply, t } from './shared/texts.js';

const root = document.documentElement;

const PAGES = ['account', 'how-to', 'language', 'microphone', 'shortcuts', 'general', 'startup', 'feedback'];
const OLD_NAMES = { sounds: 'general', typing: 'general', 'microphone-check': 'microphone' };
const LAYER_FADE_MS = 200;
const ACCOUNT_WAIT_MS = 700;
const MENU_WIDTH_PX = 200;
const MENU_MAX_WIDTH_PX = 236;
const MENU_TITLE_MIN_PX = 18;

const sidebar = document.getElementById('sidebar');
const menuButton = document.getElementById('menu-button');
const menuTitle = document.getElementById('menu-title');

let setupFrame = null;
let accountLoaded = null;
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Waits for the account answer, but never longer than the reveal may be held for it.
const accountAnswer = () => Promise.race([accountLoaded, delay(ACCOUNT_WAIT_MS)]);
const fadeMs = () => (window.matchMedia('(prefers-reduced-motion: reduce)').matches ? 0 : LAYER_FADE_MS);

const fragment = () => {
  const raw = location.hash.slice(1);
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
};

const replaceFragment = (name) => history.replaceState(null, '', `#${name}`);

// ---- Menu ----

const setMenuOpen = (open) => {
  sidebar.classList.toggle('is-open', open);
  menuButton.setAttribute('aria-expanded', String(open));
};

// Widens the menu until no translated word is cut, and shrinks a long menu title.
const fitMenu = () => {
  const words = [menuTitle, ...sidebar.querySelectorAll('.nav-label, .side-card-word')];
  root.style.removeProperty('--side-w');
  menuTitle.style.removeProperty('font-size');
  const over = Math.max(0, ...words.map((word) => word.scrollWidth - word.clientWidth));
  if (over > 1) root.style.setProperty('--side-w', `${Math.min(MENU_MAX_WIDTH_PX, MENU_WIDTH_PX + over + 2)}px`);
  let size = parseFloat(getComputedStyle(menuTitle).fontSize);
  while (menuTitle.scrollWidth > menuTitle.clientWidth + 1 && size > MENU_TITLE_MIN_PX) {
    size -= 1;
    menuTitle.style.fontSize = `${size}px`;
  }
};

const updateSideFade = () => {
  const below = sidebar.scrollHeight - sidebar.scrollTop - sidebar.clientHeight;
  sidebar.classList.toggle('more-below', below > 2);
};

// ---- Pages ----

const pageFor = (name) => {
  const page = OLD_NAMES[name] || name;
  return PAGES.includes(page) ? page : 'account';
};

const showPage = (name) => {
  if (name === 'microphone-check') wantMicCheck();
  const page = pageFor(name);
  if (page !== 'microphone') onLeaveMicPage();
  if (page !== 'shortcuts') exitCapture();
  for (const name of PAGES) document.getElementById(`page-${name}`).hidden = name !== page;
  for (const link of document.querySelectorAll('a[data-page]')) {
    const active = link.dataset.page === page;
    link.classList.toggle('is-active', active);
    if (active) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  setMenuOpen(false);
  if (page === 'microphone') loadMic();
  if (page === 'account') accountLoaded = loadAccount();
  window.scrollTo(0, 0);
};

// The account is drawn fresh when the window gets the focus back or the program says the
// time left may have changed, while the Account page is the one in front.
const reloadShownAccount = () => {
  if (!setupFrame && !document.getElementById('page-account').hidden) accountLoaded = loadAccount();
};

// ---- Setup layer ----

const openSetup = (permissionOnly, { fromStart = false } = {}) => {
  const frame = document.createElement('iframe');
  frame.className = 'setup-layer fading';
  frame.title = t('desktop.setup.pageTitle');
  frame.src = permissionOnly ? 'setup.html#allow' : 'setup.html';
  setupFrame = frame;
  root.classList.add('page-hidden');
  if (fromStart) root.classList.add('setup-open');
  frame.addEventListener('load', async () => {
    await delay(fromStart ? 0 : fadeMs());
    if (setupFrame !== frame) return;
    root.classList.add('setup-open');
    await nextFrame();
    frame.classList.remove('fading');
    try {
      frame.contentWindow.focus();
    } catch {
      // the focus stays where it was
    }
  }, { once: true });
  document.body.append(frame);
};

const closeSetup = async (name) => {
  const frame = setupFrame;
  if (!frame) return;
  setupFrame = null;
  root.classList.add('page-hidden');
  const target = PAGES.includes(name) ? name : 'account';
  replaceFragment(target);
  showPage(target);
  await loadSettings().catch(() => {});
  if (target === 'account') await accountAnswer();
  updateSideFade();
  try {
    frame.contentWindow.__qrbUnlistenAll();
  } catch {
    // a layer that never loaded has nothing to drop
  }
  root.classList.remove('setup-open');
  frame.classList.add('fading');
  await delay(fadeMs());
  frame.remove();
  await nextFrame();
  root.classList.remove('page-hidden');
  window.focus();
};

const onNavigate = (payload) => {
  const name = String(payload);
  if (name === 'setup' || name === 'allow') {
    if (!setupFrame) openSetup(name === 'allow');
    return;
  }
  if (setupFrame) {
    closeSetup(name);
  } else if (fragment() === name) {
    showPage(name);
  } else {
    location.hash = name;
  }
};

// ---- Clicks that do not navigate ----

// "More info": one card open at a time, right below its row.
const toggleInfo = (button) => {
  const card = document.getElementById(button.getAttribute('aria-controls'));
  const opening = card.hidden;
  for (const other of document.querySelectorAll('button.more-info[aria-expanded="true"]')) {
    other.setAttribute('aria-expanded', 'false');
    document.getElementById(other.getAttribute('aria-controls')).hidden = true;
  }
  card.hidden = !opening;
  button.setAttribute('aria-expanded', String(opening));
};

document.addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const info = target.closest('button.more-info');
  if (info) {
    toggleInfo(info);
    return;
  }
  const link = target.closest('a');
  if (!link) return;
  if (link.hasAttribute('data-external')) {
    event.preventDefault();
    invoke('open_help').catch(() => {});
  } else if (link.id === 'run-setup') {
    event.preventDefault();
    if (!setupFrame) openSetup(false);
  }
});

// ---- Start ----

const start = async () => {
  const startName = fragment();
  if (startName === 'setup' || startName === 'setup-allow') {
    replaceFragment('account');
    openSetup(startName === 'setup-allow', { fromStart: true });
  }
  await invoke('window_mode', { mode: 'settings' }).catch(() => {});
  const info = await invoke('app_info');
  document.getElementById('version').textContent = t('desktop.version', { version: String(info.version) });
  const wayland = String(info.session).toLowerCase() === 'wayland';
  if (wayland && info.gnome_shortcut !== true && info.kde_shortcut !== true) showPortalShortcutNote();
  await loadSettings().catch(() => {});
  showPage(fragment() || 'account');
  updateSideFade();
  await accountAnswer();
  globalThis.qrbReveal();
};

apply();
drawIcons(document);
mountAccountPage();
mountLanguagePage();
mountMicrophonePage();
mountShortcutsPage();
mountGeneralPage();
mountStartupPage();
mountFeedbackPage();
fitMenu();
document.fonts.ready.then(fitMenu, () => {});
window.addEventListener('hashchange', () => showPage(fragment()));
sidebar.addEventListener('scroll', updateSideFade, { passive: true });
window.addEventListener('resize', updateSideFade);
new ResizeObserver(updateSideFade).observe(sidebar);
menuButton.addEventListener('click', () => setMenuOpen(!sidebar.classList.contains('is-open')));
listen('navigate', onNavigate);
window.addEventListener('focus', reloadShownAccount);
listen('quota-changed', reloadShownAccount);
listen('settings-changed', () => loadSettings().catch(() => {}));
start().catch(() => {
  // a failed app_info stops the start; the frame reveals the page on its own
});
