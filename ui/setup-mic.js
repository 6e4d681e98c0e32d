// The setup's microphone steps: the check of the chosen microphone, judged by the program,
// and the finder that listens on every microphone when the check heard nothing.
import { desktopMicSource, findMic } from './mic-search.js';
import { reserveHeight, setState, stateOf } from './setup-states.js';
import { invoke, listen } from './shared/bridge.js';
import { createMicPicker } from './shared/mic-picker.js';
import { t } from './shared/texts.js';
import { createTrace } from './shared/wave-trace.js';

// How long "sounds good" and "found" stay before the step moves on by itself.
export const AUTO_NEXT_MS = 1600;

const byId = (id) => document.getElementById(id);

// Moves on after AUTO_NEXT_MS when the step is still on screen, in the same showing, and
// still in one of `states`.
const moveOnLater = (wizard, step, section, states, move) => {
  const token = wizard.showToken();
  setTimeout(() => {
    if (wizard.current() !== step || wizard.showToken() !== token) return;
    if (states.includes(stateOf(section))) move();
  }, AUTO_NEXT_MS);
};

const mountCheck = (wizard) => {
  const section = byId('step-mic');
  const wave = byId('mic-wave');
  const speakLine = byId('mic-speak-text');
  const trace = createTrace({ smooth: true });
  const onScreen = () => wizard.current() === 'mic';

  const micStart = () => {
    wave.setAttribute('d', trace.reset());
    speakLine.textContent = t('setup.mic.speak.text');
    setState(section, 'checking');
    invoke('mic_check_start').catch(() => {});
  };

  const showProblem = (result) => {
    byId('mic-problem-title').textContent = result.title ? String(result.title) : t('setup.mic.problem.title');
    byId('mic-problem-text').textContent = result.text ? String(result.text) : '';
    setState(section, 'problem');
  };

  listen('mic-check', (payload) => {
    if (!onScreen()) return;
    const phase = payload && payload.phase;
    if (phase === 'speak' && stateOf(section) === 'checking') setState(section, 'speak');
    else if (phase === 'louder') speakLine.textContent = t('setup.mic.speak.louder');
  });
  listen('mic-wave', (samples) => {
    if (!onScreen() || ['good', 'problem'].includes(stateOf(section))) return;
    wave.setAttribute('d', trace.draw(samples));
  });
  listen('mic-result', (result) => {
    if (!onScreen()) return;
    const kind = result && result.kind;
    if (kind === 'good') {
      byId('mic-good-text').textContent = result.mic
        ? t('desktop.setup.mic.goodNamed', { mic: String(result.mic) })
        : t('setup.mic.good.text');
      setState(section, 'good');
      moveOnLater(wizard, 'mic', section, ['good'], wizard.next);
    } else if (kind === 'silent' || kind === 'nospeech') {
      wizard.openFinder('mic');
    } else {
      showProblem(result || {});
    }
  });
  byId('mic-again').addEventListener('click', micStart);
  window.addEventListener('focus', () => {
    if (onScreen() && stateOf(section) === 'problem') micStart();
  });

  return {
    enter: micStart,
    leave: () => invoke('mic_check_stop').catch(() => {}),
  };
};

const mountFinder = (wizard) => {
  const section = byId('step-micfind');
  const wave = byId('micfind-wave');
  const trace = createTrace({ smooth: true });
  const onScreen = () => wizard.current() === 'micfind';
  let micPicker = null;
  let micSearch = null;
  let micSearchToken = 0;

  const stopSearch = () => {
    micSearchToken += 1;
    if (micSearch) micSearch.stop();
    micSearch = null;
    wave.setAttribute('d', trace.reset());
  };

  const moveOn = () => {
    if (wizard.micFindFrom() === 'practice') wizard.show('practice');
    else wizard.next();
  };

  const found = (result) => {
    const mic = micPicker.mics.find((candidate) => candidate.id === result.id);
    desktopMicSource.setChoice(mic && !mic.isDefault ? mic : null);
    micPicker.show(result.id);
  };

  const startSearch = async (currentId, quiet) => {
    stopSearch();
    const token = micSearchToken;
    if (!quiet) setState(section, 'listen');
    let firstMenu = false;
    if (!micPicker) {
      firstMenu = true;
      micPicker = createMicPicker({
        container: byId('micfind-menu'),
        label: true,
        source: desktopMicSource,
        onPick: (mic) => {
          if (onScreen()) startSearch(mic ? mic.id : null, false);
        },
      });
    }
    await micPicker.refresh().catch(() => {});
    if (token !== micSearchToken) return;
    if (firstMenu) reserveHeight(section);
    micSearch = findMic({
      currentId,
      onMics: (mics, inUse) => {
        if (token === micSearchToken) micPicker.refresh(inUse).catch(() => {});
      },
      onWave: (_, samples) => {
        if (token === micSearchToken) wave.setAttribute('d', trace.draw(samples));
      },
      onDone: (result) => {
        if (token !== micSearchToken) return;
        micSearch = null;
        const status = result && result.status;
        if (status === 'found' || status === 'same') {
          if (status === 'found') found(result);
          setState(section, status);
          moveOnLater(wizard, 'micfind', section, ['found', 'same'], moveOn);
        } else {
          setState(section, 'none');
          if (onScreen()) startSearch(currentId, true);
        }
      },
    });
  };

  return {
    opening: (from) => {
      byId('micfind-same-text').textContent = t(from === 'mic' ? 'setup.mic.good.text' : 'mic.find.same.text');
    },
    enter: () => startSearch(null, false),
    leave: stopSearch,
  };
};

export const mountMic = (wizard) => ({ mic: mountCheck(wizard), micfind: mountFinder(wizard) });
