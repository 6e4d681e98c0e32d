// The shortcut record {ctrl, alt, shift, meta, code}, its defaults and how it is written
// for people. `code` names the physical key (KeyboardEvent.code), so a person on another
// keyboard layout binds the same key.
import { lang, say } from './texts.js';

export const DEFAULT_SHORTCUTS = Object.freeze({
  toggle: Object.freeze({ ctrl: true, alt: false, shift: false, meta: false, code: 'Space' }),
  cancel: Object.freeze({ ctrl: false, alt: false, shift: false, meta: false, code: 'Escape' }),
});

export const MODIFIER_CODES = Object.freeze([
  'ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight',
  'OSLeft', 'OSRight',
]);

export const KEY_NAMES = Object.freeze({
  ctrl: ['keys.ctrl', 'Ctrl'],
  alt: ['keys.alt', 'Alt'],
  shift: ['keys.shift', 'Shift'],
  meta: ['keys.meta', 'Meta'],
  Space: ['keys.space', 'Space'],
  Escape: ['keys.esc', 'Esc'],
  Enter: ['keys.enter', 'Enter'],
  Tab: ['keys.tab', 'Tab'],
  Backspace: ['keys.backspace', 'Backspace'],
  Delete: ['keys.delete', 'Delete'],
  CapsLock: ['keys.capsLock', 'CapsLock'],
  ArrowUp: ['keys.up', 'Up'],
  ArrowDown: ['keys.down', 'Down'],
  ArrowLeft: ['keys.left', 'Left'],
  ArrowRight: ['keys.right', 'Right'],
});

const MODIFIERS = ['ctrl', 'alt', 'shift', 'meta'];

const keyName = (id) => say(...KEY_NAMES[id]);

export const normalizeShortcut = (value) => {
  if (!value || typeof value !== 'object') return null;
  const { code } = value;
  if (typeof code !== 'string' || code === '' || MODIFIER_CODES.includes(code)) return null;
  return { ctrl: !!value.ctrl, alt: !!value.alt, shift: !!value.shift, meta: !!value.meta, code };
};

export const formatKeyCode = (code) => {
  if (!code) return '';
  if (Object.prototype.hasOwnProperty.call(KEY_NAMES, code)) return keyName(code);
  let match = /^Key([A-Z])$/.exec(code);
  if (match) return match[1];
  match = /^Digit([0-9])$/.exec(code);
  if (match) return match[1];
  match = /^Numpad(.+)$/.exec(code);
  if (match) return say('keys.numpad', `Num ${match[1]}`, { key: match[1] });
  return code;
};

// The names of a shortcut's keys for people, one per keycap: the modifiers in a fixed order,
// then the key; none for no shortcut.
export const shortcutKeyNames = (record) => {
  if (!record) return [];
  const names = MODIFIERS.filter((modifier) => record[modifier]).map(keyName);
  return [...names, formatKeyCode(record.code)];
};

export const formatShortcut = (record) => shortcutKeyNames(record).join('+');

// The accelerator text that the program stores ("Ctrl+Shift+KeyD") to a shortcut record:
// the last part is the key, each other part a modifier; none when no key is left.
const MODIFIER_WORDS = new Map([
  ['ctrl', 'ctrl'], ['control', 'ctrl'], ['alt', 'alt'], ['shift', 'shift'], ['super', 'meta'], ['meta', 'meta'],
]);

export const toObject = (text) => {
  if (typeof text !== 'string') return null;
  const parts = text.split('+');
  const record = { code: parts.pop() };
  for (const part of parts) {
    const modifier = MODIFIER_WORDS.get(part.toLowerCase());
    if (modifier) record[modifier] = true;
  }
  return normalizeShortcut(record);
};

// A shortcut record to the program's accelerator text: "Ctrl", "Alt", "Shift", "Super" in
// that order, then the key.
const ACCELERATOR_WORDS = { ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', meta: 'Super' };

export const toAppString = (record) => [...MODIFIERS.filter((modifier) => record[modifier])
  .map((modifier) => ACCELERATOR_WORDS[modifier]), record.code].join('+');

export const modifierList = () => {
  const names = MODIFIERS.map(keyName);
  try {
    return new Intl.ListFormat(lang(), { type: 'disjunction' }).format(names);
  } catch {
    return names.join(', ');
  }
};
