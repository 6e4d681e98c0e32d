// The Microphone page: whether a microphone is ready, which one Quorbell listens to, a test
// that runs the program's microphone finder while the person talks, and the problem the
// program could not correct by itself. The page never listens behind the person's back:
// leaving the page or hiding the window stops the test.
import { desktopMicSource, findMic } from './mic-search.js';
import { invoke, listen } from './shared/bridge.js';
import { createMicPicker } from './shared/mic-picker.js';
import { t } from './shared/texts.js';
import { createTrace } from './shared/wave-trace.js';

// A test that has heard nothing stops by itself after two minutes.
const MIC_TEST_MAX_MS = 120000;

const status = document.getElementById('mic-status');
const nameLine = document.getElementById('mic-name');
const pickerHost = document.getElementById('mic-picker');
const meter = document.getElementById('mic-meter');
const tracePath = document.getElementById('mic-trace');
const testText = document.getElementById('mic-test-text');
const testButton = document.getElementById('mic-test');
const note = document.getElementById('mic-note');
const noteTitle = document.getElementById('mic-note-title');
const noteText = document.getElementById('mic-note-text');
const navDot = document.getElementById('nav-dot-microphone');

const trace = createTrace({ smooth: true });
let micPicker = null;
let micTest = null;
let micTesting = false;
let micTestToken = 0;
let micCheckWanted = false;

const setStatus = (state, key) => {
  status.dataset.state = state;
  status.textContent = t(key);
};

const showMicProblem = (problem) => {
  note.hidden = !problem;
  if (!problem) return;
  noteTitle.textContent = String(problem.title || '');
  noteText.textContent = String(problem.text || '');
};

const setMicTestText = (key, tone) => {
  testText.textContent = key ? t(key) : '';
  if (tone) testText.dataset.tone = tone;
  else delete testText.dataset.tone;
};

const showMicMeter = (on) => {
  tracePath.setAttribute('d', trace.reset());
  meter.hidden = !on;
  testButton.disabled = on;
  testButton.textContent = t(on ? 'settings.mic.testingButton' : 'settings.mic.test');
};

const ensureMicPicker = (inUseId = null) => {
  if (!micPicker) micPicker = createMicPicker({ container: pickerHost, source: desktopMicSource, onPick: () => runMicTest() });
  return micPicker.refresh(inUseId);
};

const stopMicTest = () => {
  micTestToken += 1;
  micTesting = false;
  if (micTest) micTest.stop();
  micTest = null;
  showMicMeter(false);
};

// The finder heard a microphone: the one it found becomes the choice (the default one means
// Automatic), and the status is read again, so a working microphone clears an old note.
const finishMicTest = async (result, token) => {
  showMicMeter(false);
  if (result.status === 'found') {
    const mic = micPicker.mics.find((candidate) => candidate.id === result.id);
    await desktopMicSource.setChoice(mic && !mic.isDefault ? { id: mic.id, label: mic.label || '' } : null);
    await ensureMicPicker().catch(() => {});
  }
  if (token !== micTestToken) return;
  micTesting = false;
  setMicTestText(result.status === 'found' ? 'settings.mic.testFound' : 'settings.mic.testOk', 'ok');
  await loadMic();
};

const listenPass = (token, startedAt) => {
  const current = () => token === micTestToken;
  micTest = findMic({
    onMics: (mics, inUseId) => {
      if (current()) ensureMicPicker(inUseId).catch(() => {});
    },
    onWave: (_, samples) => {
      if (current()) tracePath.setAttribute('d', trace.draw(samples));
    },
    onDone: (result) => {
      if (!current()) return;
      micTest = null;
      if (result.status !== 'none') {
        finishMicTest(result, token);
        return;
      }
      setMicTestText('settings.mic.testNone', 'none');
      if (performance.now() - startedAt < MIC_TEST_MAX_MS) {
        listenPass(token, startedAt);
      } else {
        micTesting = false;
        showMicMeter(false);
      }
    },
  });
};

const runMicTest = async () => {
  stopMicTest();
  const token = micTestToken;
  const startedAt = performance.now();
  micTesting = true;
  showMicMeter(true);
  setMicTestText('settings.mic.testing');
  await ensureMicPicker().catch(() => {});
  if (token !== micTestToken) return;
  listenPass(token, startedAt);
};

// Reads the microphone's status; runs when the page is shown and on every "mic-problem",
// whichever page is shown, so the menu's Microphone dot follows.
export const loadMic = async () => {
  try {
    const info = await invoke('mic_info');
    const found = Boolean(info && info.found === true);
    setStatus(found ? 'granted' : 'denied', found ? 'desktop.mic.statusReady' : 'desktop.mic.statusNotFound');
    nameLine.textContent = t(found ? 'settings.mic.choiceText' : 'desktop.mic.rowNone');
    const problem = found && info.problem ? info.problem : null;
    navDot.hidden = found && !problem;
    showMicProblem(problem);
  } catch {
    setStatus('unknown', 'settings.mic.status.unknown');
  }
  await ensureMicPicker().catch(() => {});
  if (micCheckWanted) {
    // A test already running serves the request as well.
    micCheckWanted = false;
    if (!micTesting) runMicTest();
  }
};

// The page was asked for with "microphone-check": its next load runs one test.
export const wantMicCheck = () => {
  micCheckWanted = true;
};

export const onLeaveMicPage = () => {
  if (!micTesting) return;
  stopMicTest();
  setMicTestText(null);
};

export const mountMicrophonePage = () => {
  testButton.addEventListener('click', () => runMicTest());
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) onLeaveMicPage();
  });
  listen('mic-problem', () => loadMic());
};
