// How the setup's screens change: a step section has a state, its marked elements show in the
// states they list (data-show), and the states of its steady list (data-steady) share one
// height, so nothing that stays on screen moves when the state changes.
const REVEAL_MS = 240;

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
