import assert from 'node:assert/strict';
import test from 'node:test';

import {
  DEFAULT_SHORTCUTS, formatKeyCode, formatShortcut, modifierList, normalizeShortcut, shortcutKeyNames, toAppString,
  toObject,
} from '../../../ui/shared/shortcuts.js';

test('normalizeShortcut keeps a bound key and turns the flags into booleans', () => {
  assert.deepEqual(normalizeShortcut({ code: 'KeyD', ctrl: 1 }),
    { ctrl: true, alt: false, shift: false, meta: false, code: 'KeyD' });
  for (const value of [null, 'Ctrl+Space', 7, {}, { code: '' }, { code: 5 }, { code: 'ShiftLeft', shift: true },
    { code: 'OSRight' }, { code: 'ControlLeft', ctrl: true }]) {
    assert.equal(normalizeShortcut(value), null, JSON.stringify(value));
  }
});

test('formatKeyCode names keys for people', () => {
  const cases = [
    ['Space', 'Space'], ['Escape', 'Esc'], ['ArrowLeft', 'Left'], ['CapsLock', 'CapsLock'], ['KeyA', 'A'],
    ['Digit7', '7'], ['Numpad5', 'Num 5'], ['NumpadEnter', 'Num Enter'], ['F5', 'F5'], ['Minus', 'Minus'],
    ['Backquote', 'Backquote'], ['', ''],
  ];
  for (const [code, name] of cases) assert.equal(formatKeyCode(code), name, code);
});

test('formatShortcut writes the modifiers in a fixed order before the key', () => {
  assert.equal(formatShortcut(DEFAULT_SHORTCUTS.toggle), 'Ctrl+Space');
  assert.equal(formatShortcut(DEFAULT_SHORTCUTS.cancel), 'Esc');
  assert.equal(formatShortcut({ meta: true, shift: true, alt: true, ctrl: true, code: 'Numpad5' }),
    'Ctrl+Alt+Shift+Meta+Num 5');
  assert.equal(formatShortcut(null), '');
});

test('modifierList joins the modifier names as an "or" list', () => {
  assert.equal(modifierList(), 'Ctrl, Alt, Shift, or Meta');
});

test('shortcutKeyNames gives one name per keycap', () => {
  assert.deepEqual(shortcutKeyNames({ shift: true, ctrl: true, code: 'KeyD' }), ['Ctrl', 'Shift', 'D']);
  assert.deepEqual(shortcutKeyNames(DEFAULT_SHORTCUTS.cancel), ['Esc']);
  assert.deepEqual(shortcutKeyNames(null), []);
});

test('toObject reads the program\'s accelerator text; toAppString writes it back', () => {
  const record = (flags, code) => ({ ctrl: false, alt: false, shift: false, meta: false, ...flags, code });
  const cases = [
    ['Ctrl+Space', record({ ctrl: true }, 'Space'), 'Ctrl+Space'],
    ['Escape', record({}, 'Escape'), 'Escape'],
    ['shift+CONTROL+KeyD', record({ ctrl: true, shift: true }, 'KeyD'), 'Ctrl+Shift+KeyD'],
    ['Super+Alt+F5', record({ alt: true, meta: true }, 'F5'), 'Alt+Super+F5'],
    ['Meta+Hyper+Digit1', record({ meta: true }, 'Digit1'), 'Super+Digit1'],
    ['constructor+KeyA', record({}, 'KeyA'), 'KeyA'],
  ];
  for (const [text, expected, written] of cases) {
    assert.deepEqual(toObject(text), expected, text);
    assert.equal(toAppString(expected), written, text);
  }
  for (const text of ['', 'Ctrl+', 'Ctrl+ControlLeft', 'ShiftLeft', null, 5]) assert.equal(toObject(text), null, String(text));
});
