// The first-run setup: one small step per screen, only the steps this computer needs, with
// the progress line, Back and Skip, ending with setup_finish. Runs as a layer over the
// settings page, or as the window's own document.
import { mountAccount } from './setup-account.js';
import { SETUP_GLYPHS } from './setup-glyphs.js';
import { renderKeys } from './setup-keycaps.js';
import { mountLang } from './setup-lang.js';
import { mountMic } from './setup-mic.js';
import { mountPractice } from './setup-practice.js';
import { mountReady } from './setup-ready.js';
import { prepareScreenshots } from './setup-screenshots.js';
import { prepareSections, reducedMotion, reserveHeight } from './setup-states.js';
import { invoke, listen } from './shared/bridge.js';
import { drawGlyphs } from './shared/glyphs.js';
import { apply, t } from './shared/texts.js';

const root = document.documentElement;

const LABELS = {
  shortcut: 'desktop.setup.progress.shortcut',
  mic: 'setup.progress.mic',
  account: 'settings.nav.account',
  lang: 'setup.progress.language',
  practice: 'setup.progress.practice',
  ready: 'setup.progress.ready',
};
const FADE_OUT_MS = 200;

const progress = document.getElementById('progress');
const backButton = document.getElementById('back');
const skipButton = document.getElementById('skip');
const section = (step) => document.getElementById(`step-${step}`);

const languageSet = (language) => !!language && language !== 'unknown';

// The steps of this computer, in order.
const stepsFor = (info) => {
  const steps = [];
  const kdeAsksForTheShortcut = info.system === 'Linux' && info.session === 'wayland' && info.desktop === 'kde'
    && !info.kde_shortcut;
  if (kdeAsksForTheShortcut) steps.push('shortcut');
  steps.push('mic', 'account');
  if (!languageSet(info.language)) steps.push('lang');
  steps.push('practice', 'ready');
  return steps;
};

let info = {};
let steps = [];
let current = null;
let micFindFrom = 'practice';
let showToken = 0;
const handlers = {};

const buildProgress = () => {
  const items = [];
  steps.forEach((step, index) => {
    if (index) {
      const rule = document.createElement('li');
      rule.className = 'progress-rule';
      rule.setAttribute('aria-hidden', 'true');
      items.push(rule);
    }
    const item = document.createElement('li');
    item.className = 'progress-step';
    item.dataset.index = String(index);
    const name = document.createElement('span');
    name.className = 'progress-name';
    name.textContent = t(LABELS[step]);
    item.append(name);
    items.push(item);
  });
  progress.replaceChildren(...items);
};

const setProgress = (step) => {
  const place = steps.indexOf(step);
  for (const item of progress.querySelectorAll('.progress-step')) {
    const index = Number(item.dataset.index);
    item.classList.toggle('current', index === place);
    item.classList.toggle('done', index < place);
    if (index === place) item.setAttribute('aria-current', 'step');
    else item.removeAttribute('aria-current');
  }
};

const skipText = (step) => {
  if (step === 'account') return 'desktop.setup.skipForNow';
  if (step === 'ready') return 'desktop.setup.toSettings';
  return 'desktop.setup.skip';
};

const fadeOut = async (element) => {
  const fade = element.animate([{ opacity: 1, transform: 'none' }, { opacity: 0, transform: 'translateY(-8px)' }],
    { duration: FADE_OUT_MS, easing: 'cubic-bezier(.4, 0, 1, 1)', fill: 'forwards' });
  await fade.finished.catch(() => {});
  fade.cancel();
};

const show = async (step) => {
  const token = ++showToken;
  if (current && handlers[current].leave) handlers[current].leave();
  current = step;
  const target = section(step);
  const outgoing = Array.from(document.querySelectorAll('.step')).find((candidate) => !candidate.hidden);
  if (outgoing && outgoing !== target && !reducedMotion()) {
    await fadeOut(outgoing);
    if (token !== showToken) return;
  }
  const place = step === 'micfind' ? micFindFrom : step;
  setProgress(place);
  for (const candidate of document.querySelectorAll('.step')) candidate.hidden = candidate !== target;
  reserveHeight(target);
  const backVisible = (step === 'micfind' && micFindFrom === 'practice') || steps.indexOf(place) > 0;
  backButton.classList.toggle('invisible', !backVisible);
  skipButton.textContent = t(skipText(step));
  root.setAttribute('data-wizard-step', step);
  if (handlers[step].enter) handlers[step].enter();
};

const next = async () => {
  let index = steps.indexOf(current === 'micfind' ? micFindFrom : current) + 1;
  if (steps[index] === 'lang') {
    try {
      info = await invoke('setup_info');
    } catch {
      // the step stays in the list
    }
    if (languageSet(info.language)) index += 1;
  }
  if (index < steps.length) show(steps[index]);
};

const back = () => {
  if (current === 'micfind') {
    show(micFindFrom);
    return;
  }
  const index = steps.indexOf(current);
  if (index > 0) show(steps[index - 1]);
};

const finish = (then) => {
  invoke('setup_finish', { then }).catch(() => {});
};

// What the steps may ask of the flow.
const wizard = Object.freeze({
  info: () => info,
  setInfo: (fresh) => {
    info = fresh;
  },
  current: () => current,
  showToken: () => showToken,
  next,
  show,
  finish,
  openFinder: (from) => {
    micFindFrom = from;
    handlers.micfind.opening(from);
    show('micfind');
  },
  micFindFrom: () => micFindFrom,
});

const onNavigate = (payload) => {
  if (window !== window.top) return;  // the settings page underneath closes the layer
  const page = String(payload);
  if (page !== 'setup' && page !== 'allow') globalThis.qrbLeave(`settings.html#${page}`);
};

const onSettingsChanged = async () => {
  try {
    info = await invoke('setup_info');
  } catch {
    return;
  }
  if (current === 'ready') handlers.ready.enter();
};

const start = async () => {
  await invoke('window_mode', { mode: 'setup' }).catch(() => {});
  info = await invoke('setup_info');
  steps = stepsFor(info);
  buildProgress();
  renderKeys(document, info.shortcut);
  show(steps[0]);
  globalThis.qrbReveal();
};

apply();
drawGlyphs(document, 'data-glyph', SETUP_GLYPHS);
prepareSections(document.querySelectorAll('.step'));
prepareScreenshots(document);
Object.assign(handlers, { shortcut: {}, lang: mountLang(wizard), ready: mountReady(wizard), practice: mountPractice(wizard),
  account: mountAccount(wizard) }, mountMic(wizard));
for (const button of document.querySelectorAll('[data-action="next"]')) button.addEventListener('click', () => next());
backButton.addEventListener('click', back);
skipButton.addEventListener('click', () => {
  if (current === 'ready') finish('settings');
  else next();
});
// A setup that goes away (the window closes, the layer is taken down) leaves its step, so
// the program's microphone check stops with it.
window.addEventListener('pagehide', () => {
  if (current && handlers[current].leave) handlers[current].leave();
});
listen('navigate', onNavigate);
listen('settings-changed', onSettingsChanged);
start().catch(() => {
  // without setup_info the frame reveals the empty wizard on its own
});
