// The microphone menu's source and the microphone search, both through the program's
// commands; the listening itself happens in the program.
import { invoke, listen } from './shared/bridge.js';

export const desktopMicSource = Object.freeze({
  list: async () => (await invoke('mic_list', {})) || [],
  getChoice: async () => {
    try {
      const settings = await invoke('settings_get', {});
      const mic = settings && settings.mic;
      return mic && mic.id ? mic : null;
    } catch {
      return null;
    }
  },
  setChoice: async (choice) => {
    const mic = choice && choice.id ? { id: choice.id, label: choice.label || '' } : null;
    try {
      await invoke('settings_set', { patch: { mic } });
    } catch {
      // The menu keeps showing the pick; the next refresh shows what was stored.
    }
  },
});

let active = null;

const toActive = (deliver) => (payload) => {
  if (!active) return;
  try {
    deliver(active, payload);
  } catch {
    // A page's callback never stops the events of the search.
  }
};

const listenOnce = () => {
  const follow = (event, deliver) => listen(event, toActive(deliver));
  follow('micfind-mics', (search, payload) => {
    search.onMics((payload && payload.mics) || [], (payload && payload.current) || null);
  });
  follow('micfind-wave', (search, payload) => search.onWave(null, payload));
  follow('micfind-result', (search, payload) => {
    active = null;
    search.onDone(payload || { status: 'none' });
  });
};

const stopActive = () => {
  active = null;
  invoke('mic_find_stop', {}).catch(() => {});
};

// Searches started one after the other (a page that searches again when nothing was
// heard) are spaced at least this far apart, so the program's finder never runs back to back.
const MIN_SEARCH_GAP_MS = 1000;
let lastStartAt = -Infinity;

export const findMic = ({ currentId = null, timeoutMs = 15000, onWave = () => {}, onDone = () => {}, onMics = () => {} } = {}) => {
  const search = { onWave, onDone, onMics };
  active = search;
  const start = () => {
    if (active !== search) return;
    lastStartAt = performance.now();
    invoke('mic_find_start', { current: currentId, timeoutMs }).catch(() => {
      if (active !== search) return;
      active = null;
      search.onDone({ status: 'none' });
    });
  };
  const wait = lastStartAt + MIN_SEARCH_GAP_MS - performance.now();
  if (wait > 0) setTimeout(start, wait);
  else start();
  return {
    stop: () => {
      if (active === search) stopActive();
    },
  };
};

listenOnce();
window.addEventListener('pagehide', () => {
  if (active) stopActive();
});
