// A menu that always opens downward, directly under its control, in place of the web
// view's own select menu (which opens upward when it sits low in the window). The page's
// select stays in the document, hidden, as the store of the value: a pick sets its value
// and fires "change". The page sends "qrb-refresh" after setting the value itself and
// "qrb-rebuild" after replacing the options.
import { glyph } from './glyphs.js';
import { t } from './texts.js';

const CARET_PATH = 'M480-360 280-560h400L480-360Z';
const MIN_PANEL_PX = 96;
const MAX_PANEL_PX = 280;
const BOTTOM_MARGIN_PX = 14;

let dropdownCount = 0;

const panelName = (select) => select.getAttribute('aria-label')
  || t('setup.lang.selectLabel')
  || 'Dictation language';

const caret = () => {
  const svg = glyph(CARET_PATH);
  svg.setAttribute('class', 'qrb-langdd-caret');
  return svg;
};

// storageKey null marks a menu whose page owns the value: it closes only by its button,
// Escape or a pick.
export const enhanceLangSelect = (select, { storageKey } = {}) => {
  if (!select || select.dataset.qrbEnhanced === '1') return;
  select.dataset.qrbEnhanced = '1';
  const prefix = `qrb-langdd-${dropdownCount}`;
  dropdownCount += 1;
  let rowCount = 0;

  const root = document.createElement('div');
  root.className = 'qrb-langdd';
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'qrb-langdd-btn';
  button.setAttribute('aria-haspopup', 'listbox');
  button.setAttribute('aria-expanded', 'false');
  button.setAttribute('aria-controls', `${prefix}-panel`);
  const label = document.createElement('span');
  label.className = 'qrb-langdd-label';
  button.append(label, caret());
  const panel = document.createElement('div');
  panel.className = 'qrb-langdd-panel';
  panel.id = `${prefix}-panel`;
  panel.setAttribute('role', 'listbox');
  panel.setAttribute('aria-label', panelName(select));
  panel.hidden = true;
  root.append(button, panel);
  select.style.display = 'none';
  select.after(root);

  let rows = [];
  let active = null;
  const isOpen = () => !panel.hidden;

  const showValue = () => {
    const option = Array.from(select.options).find((candidate) => candidate.value === select.value);
    label.textContent = option ? option.text : select.value;
    for (const row of rows) row.setAttribute('aria-selected', String(row.dataset.value === select.value && !!option));
  };

  const setActive = (row) => {
    if (active) delete active.dataset.active;
    active = row;
    if (!row) {
      button.removeAttribute('aria-activedescendant');
      return;
    }
    row.dataset.active = '1';
    button.setAttribute('aria-activedescendant', row.id);
    row.scrollIntoView({ block: 'nearest' });
  };

  const open = () => {
    if (isOpen()) return;
    const room = Math.floor(window.innerHeight - button.getBoundingClientRect().bottom - BOTTOM_MARGIN_PX);
    panel.style.maxHeight = `${Math.max(MIN_PANEL_PX, Math.min(room, MAX_PANEL_PX))}px`;
    panel.hidden = false;
    root.dataset.open = '1';
    button.setAttribute('aria-expanded', 'true');
    setActive(rows.find((row) => row.dataset.value === select.value) || rows[0] || null);
  };

  const close = () => {
    if (!isOpen()) return;
    panel.hidden = true;
    delete root.dataset.open;
    button.setAttribute('aria-expanded', 'false');
    setActive(null);
  };

  const pick = (value) => {
    select.value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
    showValue();
    close();
    button.focus();
  };

  const build = () => {
    rows = Array.from(select.options, (option) => {
      const row = document.createElement('div');
      row.className = 'qrb-langdd-opt';
      row.id = `${prefix}-opt-${rowCount}`;
      rowCount += 1;
      row.setAttribute('role', 'option');
      row.dataset.value = option.value;
      row.textContent = option.text;
      row.addEventListener('click', () => pick(option.value));
      row.addEventListener('mousemove', () => {
        if (active !== row) setActive(row);
      });
      return row;
    });
    panel.replaceChildren(...rows);
    showValue();
  };

  // The next row after the active one, round past the end, whose text begins with letter.
  const nextByLetter = (letter) => {
    const start = rows.indexOf(active);
    for (let step = 1; step <= rows.length; step += 1) {
      const row = rows[(start + step) % rows.length];
      if (row.textContent.toLowerCase().startsWith(letter)) return row;
    }
    return null;
  };

  const moveBy = (delta) => {
    const index = rows.indexOf(active);
    const next = Math.min(rows.length - 1, Math.max(0, index < 0 ? 0 : index + delta));
    if (rows[next]) setActive(rows[next]);
  };

  const onOpenKey = (event) => {
    if (/^[a-z]$/i.test(event.key)) {
      const row = nextByLetter(event.key.toLowerCase());
      if (row) setActive(row);
      return;
    }
    const actions = {
      Escape: () => {
        close();
        button.focus();
      },
      ArrowDown: () => moveBy(1),
      ArrowUp: () => moveBy(-1),
      Home: () => rows[0] && setActive(rows[0]),
      End: () => rows.length && setActive(rows[rows.length - 1]),
      Enter: () => active && pick(active.dataset.value),
    };
    const action = actions[event.key];
    if (!action) return;
    event.preventDefault();
    action();
  };

  root.addEventListener('keydown', (event) => {
    if (isOpen()) {
      onOpenKey(event);
    } else if (event.target === button && ['ArrowDown', 'ArrowUp', 'Enter', ' '].includes(event.key)) {
      event.preventDefault();
      open();
    }
  });
  button.addEventListener('click', () => (isOpen() ? close() : open()));
  select.addEventListener('qrb-refresh', showValue);
  select.addEventListener('qrb-rebuild', () => {
    close();
    build();
  });

  if (storageKey !== null) {
    document.addEventListener('mousedown', (event) => {
      if (isOpen() && !root.contains(event.target)) close();
    });
    window.addEventListener('blur', close);
  }

  build();
};
