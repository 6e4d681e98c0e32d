// The toggle shortcut's keycaps on the setup's screens, in the order the shortcut is stored.
import { formatKeyCode } from './shared/shortcuts.js';
import { t } from './shared/texts.js';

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
