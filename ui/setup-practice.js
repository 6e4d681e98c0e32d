// The setup's practice: a real dictation into a box on the page. The screen follows the
// program's dictation state; the box keeps the focus while the shortcut and the paste keys
// take it away for a moment.
import { reveal, setState, stateOf } from './setup-states.js';
import { listen } from './shared/bridge.js';

// A focus that left the box counts once it has stayed away this long.
const FOCUS_LEFT_MS = 300;

export const mountPractice = (wizard) => {
  const section = document.getElementById('step-practice');
  const box = document.getElementById('practice-box');
  const continueButton = document.getElementById('practice-continue');
  const onScreen = () => wizard.current() === 'practice';
  let practiced = false;
  let boxWanted = false;

  const drawBox = () => {
    const state = stateOf(section);
    box.classList.toggle('cued', state === 'click');
    box.classList.toggle('talking', state === 'talk');
    box.classList.toggle('done', state === 'done');
  };
  const to = (state) => {
    setState(section, state);
    drawBox();
  };
  const from = (states, state) => {
    if (states.includes(stateOf(section))) to(state);
  };
  const focusBox = () => {
    box.focus({ preventScroll: true });
    box.setSelectionRange(box.value.length, box.value.length);
  };

  box.addEventListener('focus', () => {
    boxWanted = true;
    from(['click'], 'press');
  });
  box.addEventListener('blur', () => {
    setTimeout(() => {
      if (document.activeElement === box || !document.hasFocus()) return;
      boxWanted = false;
      from(['press'], 'click');
    }, FOCUS_LEFT_MS);
  });
  window.addEventListener('focus', () => {
    setTimeout(() => {
      if (onScreen() && boxWanted && document.activeElement !== box) focusBox();
    }, 0);
  });
  box.addEventListener('input', () => {
    if (!onScreen() || !box.value) return;
    if (!practiced) {
      practiced = true;
      to('done');
      continueButton.hidden = false;
      reveal(continueButton);
    } else if (stateOf(section) === 'typing') {
      to('done');
    }
  });

  const whileOnScreen = (event, handler) => listen(event, (payload) => {
    if (onScreen()) handler(payload);
  });
  whileOnScreen('look', (word) => {
    if (word === 'recording') to('talk');
    else if (word === 'sending') to('typing');
    else if (word === 'idle') from(['talk', 'typing'], practiced && box.value ? 'done' : 'silent');
  });
  whileOnScreen('mic-error', () => to('nomic'));
  whileOnScreen('dictation-silent', () => wizard.openFinder('practice'));

  document.getElementById('practice-again').addEventListener('click', () => {
    to('click');
    focusBox();
  });

  return {
    enter: () => {
      if (practiced) to('done');
      else to(document.activeElement === box ? 'press' : 'click');
      continueButton.hidden = !practiced;
    },
  };
};
