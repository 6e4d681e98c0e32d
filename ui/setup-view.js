// How the setup's screens change: a step section has a state, its marked elements show in the
// states they list (data-show), and the states of its steady list (data-steady) share one
// height, so nothing that stays on screen moves when the state changes. Also the toggle keys'
// keycaps and the screenshots with their gold rings and pointer.
import { glyph } from './shared/glyphs.js';
import { formatKeyCode } from './shared/shortcuts.js';
import { t } from './shared/texts.js';

const REVEAL_MS = 240;
const POINTER_PATH = 'M4 2l14 11.5-6.3.9 3.6 7.2-2.6 1.3-3.6-7.2L4 20z';

export const reducedMotion = () => window.matchMedia('(prefers-reduced-motion: reduce)').matches;

const words = (text) => String(text || '').split(/\s+/).filter(Boolean);
const marked = (section) => Array.from(section.querySelectorAll('[data-show]'));
const steadyHeights = new WeakMap();

export const statesOf = (section) => {
  if (section.dataset.steady) return words(section.dataset.steady);
  return [...new Set(marked(section).flatMap((element) => words(element.dataset.show)))];
};

// Shows the marked elements of `state` (none for no state); gives those that turned on.
const showFor = (section, state) => {
  const turnedOn = [];
  for (const element of marked(section)) {
    const on = state !== undefined && words(element.dataset.show).includes(state);
    if (on && element.hasAttribute('data-off')) turnedOn.push(element);
    element.toggleAttribute('data-off', !on);
  }
  return turnedOn;
};

export const applyHeight = (section) => {
  const height = steadyHeights.get(section);
  const { state, steady } = section.dataset;
  const keep = height && (state === undefined || !steady || words(steady).includes(state));
  section.style.minHeight = keep ? `${height}px` : '';
};

// Measures the section in each steady state and keeps the tallest, all before the next
// paint, so no state in between is ever seen.
export const reserveHeight = (section) => {
  section.style.minHeight = '';
  const previous = section.dataset.state;
  let tallest = 0;
  for (const state of statesOf(section)) {
    section.dataset.state = state;
    showFor(section, state);
    tallest = Math.max(tallest, section.getBoundingClientRect().height);
  }
  if (previous === undefined) delete section.dataset.state;
  else section.dataset.state = previous;
  showFor(section, previous);
  steadyHeights.set(section, tallest);
  applyHeight(section);
};

export const reveal = (element) => {
  if (reducedMotion()) return;
  element.animate([{ opacity: 0, transform: 'translateY(6px)' }, { opacity: 1, transform: 'none' }],
    { duration: REVEAL_MS, easing: 'cubic-bezier(.2, .7, .3, 1)' });
};

// Inside a marked element that is off: it shows only when that one turns on.
const insideOff = (element, section) => {
  for (let parent = element.parentElement; parent && parent !== section; parent = parent.parentElement) {
    if (parent.hasAttribute('data-off')) return true;
  }
  return false;
};

export const stateOf = (section) => section.dataset.state;

export const setState = (section, state) => {
  const animate = section.dataset.state !== undefined && !section.hidden;
  section.dataset.state = state;
  applyHeight(section);
  for (const element of showFor(section, state)) {
    if (animate && !insideOff(element, section)) reveal(element);
  }
};

// Every section starts with all its marked elements off.
export const prepareSections = (sections) => {
  for (const section of sections) showFor(section, section.dataset.state);
};

// The keycaps of a shortcut text ("Ctrl+Space"): the modifiers in their stored order, then
// the key.
export const keyParts = (shortcut) => {
  const parts = String(shortcut || 'Ctrl+Space').split('+');
  const code = parts.pop().trim() || 'Space';
  const modifiers = parts.map((part) => {
    const word = part.trim().toLowerCase();
    if (word === 'ctrl' || word === 'control') return t('keys.ctrl');
    if (word === 'alt') return t('keys.alt');
    if (word === 'shift') return t('keys.shift');
    if (word === 'super' || word === 'meta') return 'Super';
    return null;
  }).filter(Boolean);
  return [...modifiers, formatKeyCode(code)];
};

export const renderKeys = (root, shortcut) => {
  const names = keyParts(shortcut);
  for (const holder of root.querySelectorAll('[data-keys]')) {
    const caps = [];
    names.forEach((name, index) => {
      if (index) {
        const plus = document.createElement('span');
        plus.className = 'plus';
        plus.textContent = '+';
        caps.push(plus);
      }
      const cap = document.createElement('kbd');
      cap.className = 'keycap';
      cap.textContent = name;
      caps.push(cap);
    });
    holder.replaceChildren(...caps);
  }
};

const pointer = () => {
  const arrow = glyph(POINTER_PATH, '0 0 24 24');
  arrow.setAttribute('class', 'ring-pointer');
  return arrow;
};

// A screenshot that cannot be loaded hides its frame; every ring gets its pointer; a picture
// that loads inside a shown step has its step measured again.
export const prepareScreenshots = (root) => {
  for (const ring of root.querySelectorAll('.shot .ring')) ring.append(pointer());
  for (const picture of root.querySelectorAll('img.real')) {
    const frame = picture.closest('.shot');
    picture.addEventListener('error', () => frame.classList.add('missing'));
    if (picture.getAttribute('src') && picture.complete && picture.naturalWidth === 0) frame.classList.add('missing');
  }
  root.addEventListener('load', (event) => {
    if (!(event.target instanceof HTMLImageElement)) return;
    const section = event.target.closest('.step');
    if (section && !section.hidden) reserveHeight(section);
  }, true);
};
