// The downward dropdown in Chromium: its structure, where and how tall it opens, the mouse
// and the keyboard, closing from outside, and following the page's own changes.
import assert from 'node:assert/strict';
import test from 'node:test';

import { withPage } from '../harness/pages.mjs';

const LANG = '#lang + .qrb-langdd';
const OWNED = '#owned + .qrb-langdd';

const menu = (page, root) => page.evaluate((selector) => {
  const element = document.querySelector(selector);
  const button = element.querySelector('.qrb-langdd-btn');
  const panel = element.querySelector('.qrb-langdd-panel');
  const active = element.querySelector('[data-active="1"]');
  return {
    open: element.dataset.open === '1',
    expanded: button.getAttribute('aria-expanded'),
    hidden: panel.hidden,
    label: element.querySelector('.qrb-langdd-label').textContent,
    active: active ? active.textContent : null,
    activedescendant: button.getAttribute('aria-activedescendant'),
    activeId: active ? active.id : null,
    selected: Array.from(element.querySelectorAll('[aria-selected="true"]'), (row) => row.textContent),
    focused: document.activeElement === button,
  };
}, root);

const changes = (page) => page.evaluate(() => globalThis.changes);

test('the dropdown is built once after its hidden select, from elements and text', async () => {
  await withPage('/test/dropdown.html', {}, async ({ page }) => {
    const built = await page.evaluate(() => {
      const select = document.getElementById('lang');
      const root = select.nextElementSibling;
      const button = root.querySelector('.qrb-langdd-btn');
      const panel = root.querySelector('.qrb-langdd-panel');
      return {
        roots: document.querySelectorAll('.qrb-langdd').length,
        selectShown: getComputedStyle(select).display,
        enhanced: select.dataset.qrbEnhanced,
        button: [button.type, button.getAttribute('aria-haspopup'), button.getAttribute('aria-expanded'),
          button.getAttribute('aria-controls')],
        caret: [button.querySelector('svg').getAttribute('viewBox'), button.querySelector('svg').getAttribute('aria-hidden'),
          button.querySelector('path').getAttribute('d')],
        panel: [panel.id, panel.getAttribute('role'), panel.getAttribute('aria-label'), panel.hidden],
        ownedName: document.querySelector('#owned + .qrb-langdd .qrb-langdd-panel').getAttribute('aria-label'),
        rows: Array.from(panel.children, (row) => [row.id, row.getAttribute('role'), row.dataset.value, row.textContent,
          row.getAttribute('aria-selected')]),
      };
    });
    assert.deepEqual(built, {
      roots: 2,
      selectShown: 'none',
      enhanced: '1',
      button: ['button', 'listbox', 'false', 'qrb-langdd-0-panel'],
      caret: ['0 -960 960 960', 'true', 'M480-360 280-560h400L480-360Z'],
      panel: ['qrb-langdd-0-panel', 'listbox', 'Language of the dictation', true],
      ownedName: 'Dictation language',
      rows: [
        ['qrb-langdd-0-opt-0', 'option', 'unknown', 'Unknown', 'true'],
        ['qrb-langdd-0-opt-1', 'option', 'en', 'English', 'false'],
        ['qrb-langdd-0-opt-2', 'option', 'sk', 'Slovak', 'false'],
        ['qrb-langdd-0-opt-3', 'option', 'sl', 'Slovenian', 'false'],
        ['qrb-langdd-0-opt-4', 'option', 'es', 'Spanish', 'false'],
        ['qrb-langdd-0-opt-5', 'option', 'sv', 'Swedish', 'false'],
      ],
    });
  });
});

test('the list opens downward, up to 280 px high, and at least 96 px low in the window', async () => {
  await withPage('/test/dropdown.html', {}, async ({ page }) => {
    const opened = async (root) => {
      await page.click(`${root} .qrb-langdd-btn`);
      const geometry = await page.evaluate((selector) => {
        const button = document.querySelector(`${selector} .qrb-langdd-btn`).getBoundingClientRect();
        const panel = document.querySelector(`${selector} .qrb-langdd-panel`);
        const box = panel.getBoundingClientRect();
        return { maxHeight: panel.style.maxHeight, gap: box.top - button.bottom, width: box.width - button.width,
          below: box.bottom > window.innerHeight };
      }, root);
      await page.click(`${root} .qrb-langdd-btn`);
      return geometry;
    };
    assert.deepEqual(await opened(LANG), { maxHeight: '280px', gap: 4, width: 0, below: false });
    const low = await opened(OWNED);
    assert.equal(low.maxHeight, '96px');
    assert.equal(low.gap, 4);
    assert.equal(low.below, true);
  });
});

test('the mouse opens, hovers and picks', async () => {
  await withPage('/test/dropdown.html', {}, async ({ page }) => {
    await page.click(`${LANG} .qrb-langdd-btn`);
    assert.deepEqual(await menu(page, LANG), {
      open: true, expanded: 'true', hidden: false, label: 'Unknown', active: 'Unknown',
      activedescendant: 'qrb-langdd-0-opt-0', activeId: 'qrb-langdd-0-opt-0', selected: ['Unknown'], focused: true,
    });
    await page.hover(`${LANG} [data-value="sl"]`);
    assert.equal((await menu(page, LANG)).active, 'Slovenian');
    await page.click(`${LANG} [data-value="sl"]`);
    assert.deepEqual(await menu(page, LANG), {
      open: false, expanded: 'false', hidden: true, label: 'Slovenian', active: null, activedescendant: null,
      activeId: null, selected: ['Slovenian'], focused: true,
    });
    assert.deepEqual(await changes(page), ['lang=sl']);
    assert.equal(await page.evaluate(() => document.getElementById('lang').value), 'sl');
    await page.click(`${LANG} .qrb-langdd-btn`);
    await page.click(`${LANG} .qrb-langdd-btn`);
    assert.equal((await menu(page, LANG)).open, false);
    assert.deepEqual(await changes(page), ['lang=sl']);
  });
});

test('the keyboard opens, moves, jumps by letter and picks', async () => {
  await withPage('/test/dropdown.html', {}, async ({ page }) => {
    await page.evaluate(() => {
      document.getElementById('lang').value = 'en';
      document.getElementById('lang').dispatchEvent(new Event('qrb-refresh'));
    });
    await page.focus(`${LANG} .qrb-langdd-btn`);
    await page.keyboard.press('ArrowDown');
    let state = await menu(page, LANG);
    assert.deepEqual([state.open, state.active, state.activedescendant], [true, 'English', state.activeId]);
    await page.keyboard.press('ArrowDown');
    assert.equal((await menu(page, LANG)).active, 'Slovak');
    const letters = [];
    for (let i = 0; i < 5; i += 1) {
      await page.keyboard.press('s');
      letters.push((await menu(page, LANG)).active);
    }
    assert.deepEqual(letters, ['Slovenian', 'Spanish', 'Swedish', 'Slovak', 'Slovenian']);
    await page.keyboard.press('Shift+E');
    assert.equal((await menu(page, LANG)).active, 'English');
    await page.keyboard.press('q');
    assert.equal((await menu(page, LANG)).active, 'English', 'no row begins with q');
    await page.keyboard.press('End');
    await page.keyboard.press('ArrowDown');
    assert.equal((await menu(page, LANG)).active, 'Swedish');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowUp');
    assert.equal((await menu(page, LANG)).active, 'Unknown');
    await page.keyboard.press('Escape');
    state = await menu(page, LANG);
    assert.deepEqual([state.open, state.focused, state.label], [false, true, 'English']);
    assert.deepEqual(await changes(page), []);

    await page.keyboard.press('Enter');
    assert.deepEqual([(await menu(page, LANG)).open, (await menu(page, LANG)).active], [true, 'English']);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    state = await menu(page, LANG);
    assert.deepEqual([state.open, state.label, state.focused], [false, 'Slovak', true]);
    assert.deepEqual(await changes(page), ['lang=sk']);

    for (const key of ['Space', 'ArrowUp']) {
      await page.keyboard.press(key);
      assert.equal((await menu(page, LANG)).open, true, key);
      assert.equal((await menu(page, LANG)).active, 'Slovak', key);
      await page.keyboard.press('Escape');
    }
    assert.deepEqual(await changes(page), ['lang=sk']);
  });
});

test('a press outside closes a language menu but not a menu whose page owns the value', async () => {
  await withPage('/test/dropdown.html', {}, async ({ page }) => {
    await page.click(`${LANG} .qrb-langdd-btn`);
    await page.click('#outside');
    assert.equal((await menu(page, LANG)).open, false);
    await page.click(`${OWNED} .qrb-langdd-btn`);
    await page.click('#outside');
    assert.equal((await menu(page, OWNED)).open, true);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.equal((await menu(page, OWNED)).open, true);
    await page.click(`${OWNED} [data-value="a"]`);
    assert.deepEqual([(await menu(page, OWNED)).open, (await menu(page, OWNED)).label], [false, 'First']);
    assert.deepEqual(await changes(page), ['owned=a']);

    await page.click(`${LANG} .qrb-langdd-btn`);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.equal((await menu(page, LANG)).open, false, 'the window lost the focus');
  });
});

test('the dropdown follows the value and the options the page sets', async () => {
  await withPage('/test/dropdown.html', {}, async ({ page }) => {
    await page.evaluate(() => {
      const select = document.getElementById('lang');
      select.value = 'sv';
      select.dispatchEvent(new Event('qrb-refresh'));
    });
    assert.deepEqual((await menu(page, LANG)).selected, ['Swedish']);
    assert.equal((await menu(page, LANG)).label, 'Swedish');

    await page.click(`${LANG} .qrb-langdd-btn`);
    const ids = await page.evaluate(() => {
      const select = document.getElementById('lang');
      select.replaceChildren(new Option('German', 'de'), new Option('French', 'fr'));
      select.value = 'fr';
      select.dispatchEvent(new Event('qrb-rebuild'));
      return Array.from(document.querySelectorAll('#lang + .qrb-langdd .qrb-langdd-opt'), (row) => row.id);
    });
    assert.deepEqual(ids, ['qrb-langdd-0-opt-6', 'qrb-langdd-0-opt-7']);
    const rebuilt = await menu(page, LANG);
    assert.deepEqual([rebuilt.open, rebuilt.label, rebuilt.selected], [false, 'French', ['French']]);

    // A value no option has: the raw value as the label, no selected row.
    await page.evaluate(() => {
      const select = document.getElementById('lang');
      select.value = 'xx';
      select.dispatchEvent(new Event('qrb-refresh'));
    });
    const raw = await menu(page, LANG);
    assert.deepEqual([raw.label, raw.selected], ['', []]);
  });
});
