// The Shortcuts page: the start / stop and cancel shortcuts as keycaps, a capture of a new
// combination for either, and a reset to the defaults. The page only proposes a combination;
// the program registers it with the desktop when it is saved, and its refusal is shown as it
// comes. Every keycap group of the document marked with a shortcut's name follows the stored
// shortcuts.
import { currentSettings, onSettings, save } from './settings-store.js';
import {
  DEFAULT_SHORTCUTS, MODIFIER_CODES, formatShortcut, modifierList, normalizeShortcut, shortcutKeyNames, toAppString,
  toObject,
} from './shared/shortcuts.js';
import { fill, t } from './shared/texts.js';

const STATUS_MS = 2500;
const COMMAND_LINE_TOGGLE = 'quorbell --toggle';
const SETTING_OF = { toggle: 'shortcut', cancel: 'cancel_shortcut' };
const OTHER_ROW = { toggle: 'cancel', cancel: 'toggle' };

const rows = Array.from(document.querySelectorAll('#page-shortcuts .shortcut-row'));
const statusLine = document.getElementById('shortcut-status');
const actions = document.getElementById('shortcut-actions');
const waylandNote = document.getElementById('wayland-note');

let capturing = null;
let settingsLoaded = false;
let flashCount = 0;

// The stored shortcuts, the defaults standing in for a missing or unusable text.
const currentShortcuts = () => {
  const settings = currentSettings() || {};
  return {
    toggle: toObject(settings.shortcut) || DEFAULT_SHORTCUTS.toggle,
    cancel: toObject(settings.cancel_shortcut) || DEFAULT_SHORTCUTS.cancel,
  };
};

// One keycap per key, with a "+" between them.
const keycaps = (record) => shortcutKeyNames(record).flatMap((name, index) => {
  const cap = document.createElement('kbd');
  cap.textContent = name;
  if (index === 0) return [cap];
  const plus = document.createElement('span');
  plus.className = 'plus';
  plus.textContent = '+';
  return [plus, cap];
});

// Redraws every keycap group ([data-keys]) and every key text ([data-keys-text], the keys
// with " + " between them) of the document from the stored shortcuts.
const renderShortcuts = () => {
  const shortcuts = currentShortcuts();
  for (const group of document.querySelectorAll('[data-keys]')) {
    group.replaceChildren(...keycaps(shortcuts[group.dataset.keys]));
  }
  for (const holder of document.querySelectorAll('[data-keys-text]')) {
    holder.textContent = formatShortcut(shortcuts[holder.dataset.keysText]).split('+').join(' + ');
  }
};

const flashStatus = (text, tone) => {
  flashCount += 1;
  const flash = flashCount;
  statusLine.textContent = text;
  statusLine.className = `status ${tone}`;
  setTimeout(() => {
    if (flash !== flashCount) return;
    statusLine.textContent = '';
    statusLine.className = 'status';
  }, STATUS_MS);
};

const changeButton = (row) => row.querySelector('.shortcut-change');

export const exitCapture = () => {
  capturing = null;
  for (const row of rows) {
    row.classList.remove('is-capturing');
    changeButton(row).textContent = t('settings.shortcuts.change');
  }
};

const enterCapture = (name) => {
  exitCapture();
  capturing = name;
  const row = rows.find((candidate) => candidate.dataset.shortcut === name);
  row.classList.add('is-capturing');
  changeButton(row).textContent = t('common.cancel');
};

const isBare = (record) => !record.ctrl && !record.alt && !record.shift && !record.meta;

// Why the page refuses a candidate for a row, or none. Bare keys get in the way of typing,
// except the function keys, and Escape for the cancel row.
const refusal = (name, candidate) => {
  if (isBare(candidate) && !/^F\d+$/.test(candidate.code) && !(name === 'cancel' && candidate.code === 'Escape')) {
    const key = candidate.code === 'Escape' ? 'settings.shortcuts.escOnlyCancel' : 'settings.shortcuts.needsModifier';
    return t(key, { modifiers: modifierList() });
  }
  if (formatShortcut(candidate) === formatShortcut(currentShortcuts()[OTHER_ROW[name]])) {
    return t('settings.shortcuts.alreadyBound', { action: t(name === 'toggle' ? 'common.cancel' : 'popup.shortcuts.startStop') });
  }
  return null;
};

const saveShortcuts = async (patch, doneText) => {
  try {
    await save(patch);
    renderShortcuts();
    flashStatus(doneText, 'ok');
  } catch (error) {
    flashStatus(String(error), 'err');
  }
};

const onKeyDown = (event) => {
  if (!capturing || !settingsLoaded) return;
  if (event.repeat || MODIFIER_CODES.includes(event.code)) return;
  event.preventDefault();
  event.stopPropagation();
  const name = capturing;
  const candidate = normalizeShortcut({
    ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey, meta: event.metaKey, code: event.code,
  });
  exitCapture();
  if (!candidate) return;
  const refused = refusal(name, candidate);
  if (refused) {
    flashStatus(refused, 'err');
    return;
  }
  saveShortcuts({ [SETTING_OF[name]]: toAppString(candidate) },
    t('settings.shortcuts.bound', { keys: formatShortcut(candidate) }));
};

// On a Wayland desktop without the program's own GNOME or KDE shortcut, the desktop owns the
// start / stop shortcut: the page names the command to bind there and offers no change.
export const showPortalShortcutNote = () => {
  const command = document.createElement('code');
  command.textContent = COMMAND_LINE_TOGGLE;
  fill(waylandNote, 'desktop.shortcut.waylandNote', { command });
  waylandNote.hidden = false;
  actions.classList.add('before-note');
  changeButton(rows.find((row) => row.dataset.shortcut === 'toggle')).hidden = true;
};

export const mountShortcutsPage = () => {
  onSettings(() => {
    settingsLoaded = true;
    renderShortcuts();
  });
  for (const row of rows) {
    changeButton(row).addEventListener('click', () => {
      if (capturing === row.dataset.shortcut) exitCapture();
      else enterCapture(row.dataset.shortcut);
    });
  }
  document.getElementById('shortcut-reset').addEventListener('click', () => {
    exitCapture();
    saveShortcuts({ shortcut: toAppString(DEFAULT_SHORTCUTS.toggle), cancel_shortcut: toAppString(DEFAULT_SHORTCUTS.cancel) },
      t('settings.shortcuts.resetDone'));
  });
  window.addEventListener('keydown', onKeyDown, true);
};
