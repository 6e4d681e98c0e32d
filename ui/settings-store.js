// The stored settings as the pages see them: the last answer of the program, loaded again
// on request and drawn by every page that shows a setting; changes are written at once.
import { invoke } from './shared/bridge.js';

let settings = null;
const views = [];

// Registers how a page draws the settings; the last registered drawing is awaited.
export const onSettings = (draw) => views.push(draw);

export const loadSettings = async () => {
  settings = await invoke('settings_get');
  const drawn = views.map((draw) => draw(settings));
  if (drawn.length) await drawn[drawn.length - 1];
  return settings;
};

// Writes a patch; the program's answer becomes the stored settings. A failure rejects with
// the program's text.
export const save = async (patch) => {
  settings = await invoke('settings_set', { patch });
  return settings;
};

export const currentSettings = () => settings;
