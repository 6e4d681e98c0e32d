// The Shortcuts page of the settings window: the stored shortcuts as keycaps, the capture of
// a new combination with the page's own refusals, saving through the program with its
// refusals shown as they come, the reset, and the desktops where the desktop owns the key.
import assert from 'node:assert/strict';
import test from 'node:test';

import { withPage } from '../harness/pages.mjs';
import { APP_INFO, SETTINGS, revealed, settingsBridge } from '../harness/settings-answers.mjs';

const view = (page) => page.evaluate(() => {
  const row = (name) => document.querySelector(`.shortcut-row[data-shortcut="${name}"]`);
  const status = document.getElementById('shortcut-status');
  return {
    toggle: row('toggle').querySelector('.keys').textContent,
    cancel: row('cancel').querySelector('.keys').textContent,
    capturing: Array.from(document.querySelectorAll('.shortcut-row.is-capturing'), (element) => element.dataset.shortcut),
    status: [status.textContent, status.className],
  };
});

const changeButton = (page, name) => page.locator(`.shortcut-row[data-shortcut="${name}"] .shortcut-change`);
const saves = (session) => session.invocations('settings_set');
const waitSaves = (page, count) => page.waitForFunction((n) => window.__qrbFake.record.messages
  .filter((message) => message.command === 'settings_set').length >= n, count);
const waitStatus = (page) => page.waitForFunction(() => document.getElementById('shortcut-status').textContent !== '');

const open = (settings, body, options = {}) => withPage('/settings.html#shortcuts', {
  bridge: settingsBridge({ settings_get: { value: { ...SETTINGS, ...settings } }, ...options.answers }),
  clock: options.clock,
}, async (session) => {
  if (options.clock) await session.page.clock.runFor(1000);
  await revealed(session.page);
  await body(session);
});

test('the stored shortcuts show as keycaps; unusable texts show the defaults', async () => {
  const cases = [
    [{ shortcut: 'Ctrl+Shift+KeyD', cancel_shortcut: 'Alt+F4' }, ['Ctrl+Shift+D', 'Alt+F4']],
    [{ shortcut: 'super+control+Numpad5', cancel_shortcut: 'Escape' }, ['Ctrl+Meta+Num 5', 'Esc']],
    [{ shortcut: 'Ctrl+ControlLeft', cancel_shortcut: '' }, ['Ctrl+Space', 'Esc']],
    [{ shortcut: 'Ctrl+', cancel_shortcut: 'Shift+ShiftLeft' }, ['Ctrl+Space', 'Esc']],
  ];
  await open({}, async (session) => {
    const { page } = session;
    // Keys shown on other pages (marked with the shortcut's name) follow as well.
    await page.evaluate(() => {
      const group = Object.assign(document.createElement('span'), { id: 'other-keys' });
      group.dataset.keys = 'toggle';
      const text = Object.assign(document.createElement('span'), { id: 'other-text' });
      text.dataset.keysText = 'toggle';
      document.getElementById('page-how-to').append(group, text);
    });
    for (const [index, [settings, [toggle, cancel]]] of cases.entries()) {
      await session.answer('settings_get', { value: { ...SETTINGS, ...settings } });
      await session.emit('settings-changed', null);
      await page.waitForFunction((n) => window.__qrbFake.record.messages
        .filter((message) => message.command === 'startup_state').length >= n, index + 2);
      const shown = await view(page);
      assert.deepEqual([shown.toggle, shown.cancel], [toggle, cancel], JSON.stringify(settings));
      const caps = await page.locator('.shortcut-row[data-shortcut="toggle"] .keys kbd').allTextContents();
      assert.deepEqual(caps, toggle.split('+'));
      assert.deepEqual(await page.locator('#other-keys kbd').allTextContents(), toggle.split('+'));
      assert.equal(await page.locator('#other-text').textContent(), toggle.split('+').join(' + '));
    }
  });
});

test('Change starts and ends a capture; one row captures at a time', async () => {
  await open({}, async ({ page }) => {
    await changeButton(page, 'toggle').click();
    assert.deepEqual((await view(page)).capturing, ['toggle']);
    assert.equal(await changeButton(page, 'toggle').textContent(), 'Cancel');
    assert.equal(await page.locator('.shortcut-row[data-shortcut="toggle"] .capture-prompt').isVisible(), true);
    assert.equal(await page.locator('.shortcut-row[data-shortcut="toggle"] .keys').isVisible(), false);
    await changeButton(page, 'cancel').click();
    assert.deepEqual((await view(page)).capturing, ['cancel']);
    assert.deepEqual(await page.locator('.shortcut-change').allTextContents(), ['Change', 'Cancel']);
    await changeButton(page, 'cancel').click();
    assert.deepEqual((await view(page)).capturing, []);
    assert.deepEqual(await page.locator('.shortcut-change').allTextContents(), ['Change', 'Change']);
  });
});

const MODIFIERS = 'Ctrl, Alt, Shift, or Meta';
const NEEDS_MODIFIER = `Hold ${MODIFIERS} with that key, so typing never starts a dictation.`;

test('the page refuses bare keys, Escape for start / stop and the other row\'s keys, and saves nothing', async () => {
  const refusals = [
    ['toggle', 'KeyA', NEEDS_MODIFIER],
    ['cancel', 'KeyA', NEEDS_MODIFIER],
    ['toggle', 'Space', NEEDS_MODIFIER],
    ['toggle', 'Escape', `Esc alone can only cancel a recording. Add ${MODIFIERS}.`],
    ['toggle', 'Alt+KeyX', 'That key is already used for Cancel. Choose another.'],
    ['cancel', 'Control+Space', 'That key is already used for Start / stop dictation. Choose another.'],
  ];
  await open({ cancel_shortcut: 'Alt+KeyX' }, async (session) => {
    const { page } = session;
    for (const [row, keys, text] of refusals) {
      await changeButton(page, row).click();
      await page.keyboard.press(keys);
      assert.deepEqual(await view(page), {
        toggle: 'Ctrl+Space', cancel: 'Alt+X', capturing: [], status: [text, 'status err'],
      }, `${row} ${keys}`);
    }
    assert.deepEqual(await saves(session), []);
  });
});

test('accepted combinations are saved in the program\'s form and shown from its answer', async () => {
  const accepted = [
    ['toggle', 'F8', { shortcut: 'F8' }, 'F8'],
    ['cancel', 'F9', { cancel_shortcut: 'F9' }, 'F9'],
    ['cancel', 'Escape', { cancel_shortcut: 'Escape' }, 'Esc'],
    ['toggle', 'Shift+Control+KeyD', { shortcut: 'Ctrl+Shift+KeyD' }, 'Ctrl+Shift+D'],
    ['toggle', 'Alt+Meta+Digit1', { shortcut: 'Alt+Super+Digit1' }, 'Alt+Meta+1'],
  ];
  await open({}, async (session) => {
    const { page } = session;
    for (const [index, [row, keys, patch, shown]] of accepted.entries()) {
      await session.answer('settings_set', { value: { ...SETTINGS, ...patch } });
      await changeButton(page, row).click();
      await page.keyboard.press(keys);
      await waitSaves(page, index + 1);
      await page.waitForFunction(([name, text]) => document
        .querySelector(`.shortcut-row[data-shortcut="${name}"] .keys`).textContent === text, [row, shown]);
      assert.deepEqual((await saves(session))[index], { patch }, `${row} ${keys}`);
      const after = await view(page);
      assert.deepEqual(after.status, [`Shortcut set to ${shown}.`, 'status ok']);
      assert.deepEqual(after.capturing, []);
    }
  });
});

test('held modifiers wait for the key; the key taken does not press the focused Change button again', async () => {
  await open({ shortcut: 'Ctrl+Shift+KeyD' }, async (session) => {
    const { page } = session;
    await changeButton(page, 'toggle').focus();
    await page.keyboard.press('Enter');
    assert.deepEqual((await view(page)).capturing, ['toggle']);
    await page.keyboard.down('Control');
    await page.keyboard.down('Shift');
    assert.deepEqual((await view(page)).capturing, ['toggle']);
    await page.keyboard.up('Shift');
    await page.keyboard.press('Space');
    await page.keyboard.up('Control');
    await waitStatus(page);
    assert.deepEqual(await saves(session), [{ patch: { shortcut: 'Ctrl+Space' } }]);
    assert.deepEqual(await view(page), {
      toggle: 'Ctrl+Space', cancel: 'Esc', capturing: [], status: ['Shortcut set to Ctrl+Space.', 'status ok'],
    });
  }, { answers: { settings_set: { value: SETTINGS } } });
});

test('the program\'s refusal is shown as it comes and the stored keys stay', async () => {
  const refusal = 'That shortcut cannot be used in GNOME.';
  await open({}, async (session) => {
    const { page } = session;
    await changeButton(page, 'toggle').click();
    await page.keyboard.press('Control+KeyK');
    await waitStatus(page);
    assert.deepEqual(await saves(session), [{ patch: { shortcut: 'Ctrl+KeyK' } }]);
    assert.deepEqual(await view(page), {
      toggle: 'Ctrl+Space', cancel: 'Esc', capturing: [], status: [refusal, 'status err'],
    });
  }, { answers: { settings_set: { error: refusal } } });
});

test('Reset saves both defaults in one change', async () => {
  await open({ shortcut: 'Alt+KeyQ', cancel_shortcut: 'F9' }, async (session) => {
    const { page } = session;
    assert.deepEqual([(await view(page)).toggle, (await view(page)).cancel], ['Alt+Q', 'F9']);
    await page.click('#shortcut-reset');
    await waitStatus(page);
    assert.deepEqual(await saves(session), [{ patch: { shortcut: 'Ctrl+Space', cancel_shortcut: 'Escape' } }]);
    assert.deepEqual(await view(page), {
      toggle: 'Ctrl+Space', cancel: 'Esc', capturing: [], status: ['Both shortcuts are back to their defaults.', 'status ok'],
    });
  }, { answers: { settings_set: { value: SETTINGS } } });
  await open({ shortcut: 'Alt+KeyQ' }, async (session) => {
    await session.page.click('#shortcut-reset');
    await waitStatus(session.page);
    assert.deepEqual((await view(session.page)).status, ['settings.json could not be written', 'status err']);
    assert.equal((await view(session.page)).toggle, 'Alt+Q');
  }, { answers: { settings_set: { error: 'settings.json could not be written' } } });
});

test('a message stays 2.5 s, and the timer of an earlier one never cuts a newer one short', async () => {
  await open({}, async ({ page }) => {
    await changeButton(page, 'toggle').click();
    await page.keyboard.press('KeyA');
    await page.clock.runFor(2000);
    await changeButton(page, 'toggle').click();
    await page.keyboard.press('KeyB');
    await page.clock.runFor(1000);
    assert.deepEqual((await view(page)).status, [NEEDS_MODIFIER, 'status err']);
    await page.clock.runFor(1400);
    assert.deepEqual((await view(page)).status, [NEEDS_MODIFIER, 'status err']);
    await page.clock.runFor(200);
    assert.deepEqual((await view(page)).status, ['', 'status']);
  }, { clock: true });
});

test('a capture ends when the page is left, so keys typed elsewhere stay theirs', async () => {
  await open({}, async (session) => {
    const { page } = session;
    await changeButton(page, 'toggle').click();
    await page.click('a[data-page="general"]');
    await page.waitForFunction(() => !document.getElementById('page-general').hidden);
    await page.keyboard.press('Control+KeyJ');
    assert.deepEqual(await view(page), { toggle: 'Ctrl+Space', cancel: 'Esc', capturing: [], status: ['', 'status'] });
    assert.deepEqual(await saves(session), []);
  });
});

test('where the desktop owns the start / stop key, the page names the command and offers no change', async () => {
  const desktops = [
    [{ session: 'wayland', gnome_shortcut: false, kde_shortcut: false }, true],
    [{ session: 'Wayland', gnome_shortcut: false, kde_shortcut: false }, true],
    [{ session: 'wayland', gnome_shortcut: true, kde_shortcut: false }, false],
    [{ session: 'wayland', gnome_shortcut: false, kde_shortcut: true }, false],
    [{ session: 'x11', gnome_shortcut: false, kde_shortcut: false }, false],
    [{ session: '', gnome_shortcut: false, kde_shortcut: false }, false],
  ];
  for (const [info, portal] of desktops) {
    await open({}, async ({ page }) => {
      const shown = await page.evaluate(() => ({
        note: document.getElementById('wayland-note').hidden ? null : document.getElementById('wayland-note').textContent,
        command: document.querySelector('#wayland-note code')?.textContent ?? null,
        beforeNote: document.getElementById('shortcut-actions').classList.contains('before-note'),
        change: Array.from(document.querySelectorAll('.shortcut-change'), (button) => !button.hidden),
      }));
      assert.deepEqual(shown, portal ? {
        note: "Your desktop owns the start / stop shortcut here. To change it, open your desktop's keyboard settings and bind a key to the command quorbell --toggle.",
        command: 'quorbell --toggle',
        beforeNote: true,
        change: [false, true],
      } : { note: null, command: null, beforeNote: false, change: [true, true] }, JSON.stringify(info));
    }, { answers: { app_info: { value: { ...APP_INFO, ...info } } } });
  }
});
