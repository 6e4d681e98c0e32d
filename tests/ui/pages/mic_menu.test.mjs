// The microphone menu and search in Chromium, against the fake bridge: the entries, the
// choice it shows and stores, and the search's events, replacement, stop and spacing.
import assert from 'node:assert/strict';
import test from 'node:test';

import { withPage } from '../harness/pages.mjs';

const A = { id: 'PulseAudio:a', label: 'Desk mic', isDefault: true };
const B = { id: 'PulseAudio:b', label: 'Headset', isDefault: false };
const C = { id: 'PulseAudio:c', label: '', isDefault: false };

const bridgeWith = (mic, list = [A, B, C]) => ({
  mic_list: { value: list },
  settings_get: { value: { language: 'en', mic } },
  settings_set: { value: { ok: true } },
  mic_find_start: { value: null },
  mic_find_stop: { value: null },
});

const MENU = '.qb-micmenu .qrb-langdd';

const shown = (page) => page.evaluate(() => {
  const select = document.querySelector('.qb-micmenu select');
  return {
    value: select.value,
    entries: Array.from(select.options, (option) => [option.value, option.text]),
    rows: Array.from(document.querySelectorAll('.qb-micmenu .qrb-langdd-opt'), (row) => row.textContent),
    label: document.querySelector('.qb-micmenu .qrb-langdd-label').textContent,
  };
});

const refresh = (page, inUseId) => page.evaluate((id) => globalThis.picker.refresh(id), inUseId);

test('the menu lists Automatic with the default name, then the other microphones', async () => {
  await withPage('/test/mic-menu.html', { bridge: bridgeWith(null) }, async (session) => {
    const { page } = session;
    const list = await refresh(page);
    assert.deepEqual(list, [A, B, C]);
    assert.deepEqual(await shown(page), {
      value: '',
      entries: [['', 'Automatic (Desk mic)'], [B.id, 'Headset'], [C.id, 'Microphone 3']],
      rows: ['Automatic (Desk mic)', 'Headset', 'Microphone 3'],
      label: 'Automatic (Desk mic)',
    });
    const row = await page.evaluate(() => {
      const label = document.querySelector('.qb-micpick .qb-miclabel');
      return [label.textContent, label.getAttribute('aria-hidden'),
        document.querySelector('.qb-micmenu select').getAttribute('aria-label')];
    });
    assert.deepEqual(row, ['Microphone', 'true', 'Microphone']);
    assert.deepEqual(await session.invocations('mic_list'), [{}]);
    assert.deepEqual(await session.invocations('settings_get'), [{}]);
  });
});

test('a pick is stored before the page hears of it; Automatic stores no microphone', async () => {
  await withPage('/test/mic-menu.html', { bridge: { ...bridgeWith(null), settings_set: { hold: true } } }, async (session) => {
    const { page } = session;
    await refresh(page);
    await page.click(`${MENU} .qrb-langdd-btn`);
    await page.click(`${MENU} [data-value="${B.id}"]`);
    assert.deepEqual(await session.invocations('settings_set'), [{ patch: { mic: { id: B.id, label: 'Headset' } } }]);
    assert.deepEqual(await page.evaluate(() => globalThis.picks), []);
    await session.release('settings_set', { value: null });
    await page.waitForFunction(() => globalThis.picks.length === 1);
    assert.deepEqual(await page.evaluate(() => globalThis.picks), [B]);

    await page.click(`${MENU} .qrb-langdd-btn`);
    await page.click(`${MENU} [data-value=""]`);
    await session.release('settings_set', { error: 'settings.json could not be written' });
    await page.waitForFunction(() => globalThis.picks.length === 2);
    assert.deepEqual(await page.evaluate(() => globalThis.picks), [B, null]);
    assert.deepEqual((await session.invocations('settings_set'))[1], { patch: { mic: null } });

    await page.click(`${MENU} .qrb-langdd-btn`);
    await page.click(`${MENU} [data-value="${C.id}"]`);
    await session.release('settings_set', { value: null });
    assert.deepEqual((await session.invocations('settings_set'))[2], { patch: { mic: { id: C.id, label: '' } } });
  });
});

test('the stored choice is shown by id, then by name, else as Automatic', async () => {
  const cases = [
    ['by id', { id: B.id, label: 'Old name' }, [A, B, C], B.id],
    ['by name after the id changed', { id: 'PulseAudio:b-renamed', label: 'Headset' }, [A, B, C], B.id],
    ['nothing matches while the list has names', { id: 'PulseAudio:gone', label: 'USB mic' }, [A, B, C], ''],
    ['the default microphone', { id: A.id, label: A.label }, [A, B, C], ''],
    ['no id', { id: '', label: 'Headset' }, [A, B, C], ''],
  ];
  for (const [name, mic, list, value] of cases) {
    await withPage('/test/mic-menu.html', { bridge: bridgeWith(mic, list) }, async ({ page }) => {
      await refresh(page);
      assert.equal((await shown(page)).value, value, name);
    });
  }
});

test('a saved name is shown when the list has no names to match', async () => {
  const unnamed = [{ id: 'ALSA:hw:0', label: '', isDefault: true }, { id: 'ALSA:hw:1', label: '', isDefault: false }];
  const choice = { id: 'ALSA:hw:7', label: 'USB mic' };
  await withPage('/test/mic-menu.html', { bridge: bridgeWith(choice, unnamed) }, async ({ page }) => {
    const list = await refresh(page);
    assert.deepEqual(list, [...unnamed, { id: 'ALSA:hw:7', label: 'USB mic', isDefault: false }]);
    assert.deepEqual(await shown(page), {
      value: 'ALSA:hw:7',
      entries: [['', 'Automatic'], ['ALSA:hw:1', 'Microphone 2'], ['ALSA:hw:7', 'USB mic']],
      rows: ['Automatic', 'Microphone 2', 'USB mic'],
      label: 'USB mic',
    });
  });
});

test('the microphone in use and show() override the choice without storing anything', async () => {
  await withPage('/test/mic-menu.html', { bridge: bridgeWith({ id: B.id, label: B.label }) }, async (session) => {
    const { page } = session;
    await refresh(page, C.id);
    assert.equal((await shown(page)).value, C.id);
    const values = [];
    for (const id of [B.id, A.id, 'default', 'PulseAudio:unlisted', null]) {
      await page.evaluate((shownId) => globalThis.picker.show(shownId), id);
      const { value, label } = await shown(page);
      values.push([value, label]);
    }
    assert.deepEqual(values, [
      [B.id, 'Headset'], ['', 'Automatic (Desk mic)'], ['', 'Automatic (Desk mic)'], ['', 'Automatic (Desk mic)'],
      ['', 'Automatic (Desk mic)'],
    ]);
    assert.deepEqual(await session.invocations('settings_set'), []);
    assert.deepEqual(await page.evaluate(() => globalThis.picks), []);
  });
});

test('failures: the list rejects the refresh, the choice counts as none', async () => {
  const bridge = { ...bridgeWith(null), mic_list: { error: 'no sound server' } };
  await withPage('/test/mic-menu.html', { bridge }, async (session) => {
    const { page } = session;
    assert.equal(await page.evaluate(() => globalThis.picker.refresh().then(() => 'resolved', (error) => error)),
      'no sound server');
    await session.answer('mic_list', { value: null });
    assert.deepEqual(await refresh(page), []);
    assert.deepEqual((await shown(page)).entries, [['', 'Automatic']]);
    await session.answer('mic_list', { value: [A, B] });
    await session.answer('settings_get', { error: 'broken' });
    await refresh(page);
    assert.equal((await shown(page)).value, '');
    await page.evaluate(() => globalThis.picker.destroy());
    assert.equal(await page.evaluate(() => document.querySelectorAll('.qb-micpick').length), 0);
  });
});

const events = (page) => page.evaluate(() => globalThis.searchEvents);

test('a search passes the program\'s events to its callbacks until its result', async () => {
  await withPage('/test/mic-menu.html', { bridge: bridgeWith(null) }, async (session) => {
    const { page } = session;
    const { messages } = await session.record();
    assert.deepEqual(messages.filter((m) => m.kind === 'listen').map((m) => m.event),
      ['micfind-mics', 'micfind-wave', 'micfind-result']);
    await session.emit('micfind-result', { status: 'found', id: B.id });
    assert.deepEqual(await events(page), [], 'no search is active');

    await page.evaluate((id) => globalThis.startSearch('one', { currentId: id, timeoutMs: 5000 }), B.id);
    assert.deepEqual(await session.invocations('mic_find_start'), [{ current: B.id, timeoutMs: 5000 }]);
    const wave = Array.from({ length: 32 }, (_, i) => 128 + i);
    await session.emit('micfind-mics', { mics: [A, B], current: B.id });
    await session.emit('micfind-mics', {});
    await session.emit('micfind-wave', wave);
    await session.emit('micfind-result', { status: 'same', id: B.id });
    await session.emit('micfind-result', { status: 'found', id: A.id });
    await session.emit('micfind-wave', wave);
    assert.deepEqual(await events(page), [
      ['one', 'mics', [A, B], B.id],
      ['one', 'mics', [], null],
      ['one', 'wave', null, wave],
      ['one', 'done', { status: 'same', id: B.id }],
    ]);
    assert.deepEqual(await session.invocations('mic_find_stop'), []);
  });
});

test('a newer search replaces the older one, which never hears back', async () => {
  await withPage('/test/mic-menu.html', { bridge: bridgeWith(null), clock: true }, async (session) => {
    const { page } = session;
    await page.evaluate(() => {
      globalThis.first = globalThis.startSearch('first');
      globalThis.second = globalThis.startSearch('second', { throwing: true });
    });
    await session.emit('micfind-mics', { mics: [A], current: null });
    await session.emit('micfind-result', null);
    await session.emit('micfind-result', { status: 'found', id: A.id });
    assert.deepEqual(await events(page), [
      ['second', 'mics', [A], null],
      ['second', 'done', { status: 'none' }],
    ]);
    await page.evaluate(() => globalThis.first.stop());
    assert.deepEqual(await session.invocations('mic_find_stop'), [], 'the first search is no longer active');
  });
});

test('searches are spaced at least a second apart', async () => {
  await withPage('/test/mic-menu.html', { bridge: bridgeWith(null), clock: true }, async (session) => {
    const { page } = session;
    await page.evaluate(() => globalThis.startSearch('one'));
    await session.emit('micfind-result', { status: 'none' });
    await page.evaluate(() => globalThis.startSearch('two'));
    assert.equal((await session.invocations('mic_find_start')).length, 1);
    await page.clock.runFor(990);
    assert.equal((await session.invocations('mic_find_start')).length, 1);
    await page.clock.runFor(20);
    assert.equal((await session.invocations('mic_find_start')).length, 2);

    // A search stopped while it waits never starts.
    await page.clock.runFor(500);
    await page.evaluate(() => globalThis.startSearch('three').stop());
    await page.clock.runFor(2000);
    assert.equal((await session.invocations('mic_find_start')).length, 2);
    assert.equal((await session.invocations('mic_find_stop')).length, 1);

    // Long after the last one, a search starts at once.
    await page.evaluate(() => globalThis.startSearch('four'));
    assert.equal((await session.invocations('mic_find_start')).length, 3);
  });
});

test('stop ends the search without a result; a failed start ends it with none', async () => {
  await withPage('/test/mic-menu.html', { bridge: bridgeWith(null) }, async (session) => {
    const { page } = session;
    await page.evaluate(() => {
      const search = globalThis.startSearch('stopped');
      search.stop();
      search.stop();
    });
    await session.emit('micfind-result', { status: 'found', id: B.id });
    assert.deepEqual(await session.invocations('mic_find_stop'), [{}]);
    assert.deepEqual(await events(page), []);

    await session.answer('mic_find_start', { error: 'the microphones are busy' });
    await session.answer('mic_find_stop', { error: 'nothing to stop' });
    await page.evaluate(() => globalThis.startSearch('failing'));
    await page.waitForFunction(() => globalThis.searchEvents.length === 1);
    assert.deepEqual(await events(page), [['failing', 'done', { status: 'none' }]]);
  });
});

test('leaving the page stops an active search', async () => {
  await withPage('/test/mic-menu.html', { bridge: bridgeWith(null) }, async (session) => {
    const { page } = session;
    await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
    assert.deepEqual(await session.invocations('mic_find_stop'), [], 'no search, nothing to stop');
    await page.evaluate(() => {
      globalThis.startSearch('left behind');
      window.dispatchEvent(new Event('pagehide'));
    });
    assert.deepEqual(await session.invocations('mic_find_stop'), [{}]);
  });
});
